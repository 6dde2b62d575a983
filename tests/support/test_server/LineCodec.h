// The server's half of the command encoding: works out how a client encodes
// its lines (plain text, letter rotation by some shift, or AES with the key
// derived from the client's first IV) and answers in the same encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quarn::LineServer {

enum class LineMode { Plain, Rotation, Aes };

const char* lineModeName(LineMode mode);

// The first IVs of the AES connections seen so far. A client keeps its key
// (derived from its first IV) when it reconnects, so a line that does not
// decode with its own IV is tried against these too.
class KeyRing {
 public:
  void add(const std::vector<uint8_t>& firstIv);
  std::vector<std::vector<uint8_t>> snapshot();

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> ivs_;  // guarded by mutex_; newest last
};

class AesLineCipher;

struct DecodedLine {
  bool recognised = false;  // the text starts with a command word of the protocol
  LineMode mode = LineMode::Plain;
  uint8_t shift = 0;        // rotation shift, for LineMode::Rotation
  std::string text;         // the command without its final '\n'
  std::shared_ptr<AesLineCipher> cipher;  // for LineMode::Aes: the keyed decoder that fit
};

// One per connection, used by its thread only.
class LineCodec {
 public:
  LineCodec(std::vector<uint8_t> keyMask, std::shared_ptr<KeyRing> keys);
  ~LineCodec();

  // `line` is one received line with its final '\n'. Decodes it with the mode
  // adopted so far; when that gives no command (or no mode is adopted yet),
  // tries every encoding in turn.
  DecodedLine decode(const std::string& line);

  // Makes the line's encoding the connection's: later lines are decoded and
  // replies encoded with it.
  void adopt(const DecodedLine& line);
  bool hasMode() const { return adopted_; }
  LineMode mode() const { return mode_; }
  uint8_t shift() const { return shift_; }

  // A reply text (without '\n') as the wire bytes of one line in the adopted
  // encoding; plain text while none is adopted.
  std::string encode(const std::string& text);

 private:
  DecodedLine decodeAs(LineMode mode, uint8_t shift, const std::string& line);
  DecodedLine detect(const std::string& line);

  std::vector<uint8_t> keyMask_;
  std::shared_ptr<KeyRing> keys_;
  bool adopted_ = false;
  LineMode mode_ = LineMode::Plain;
  uint8_t shift_ = 0;
  std::shared_ptr<AesLineCipher> cipher_;
};

// True when `text` begins with one of the protocol's command words, followed
// by a blank or nothing, and holds printable characters only.
bool isCommandText(const std::string& text);

}  // namespace Quarn::LineServer
