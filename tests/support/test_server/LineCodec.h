// The server's half of the command encoding: works out how a client encodes
// its lines (plain text, letter rotation by some shift, or AES with the key
// derived from the client's first IV) and answers in the same encoding, with
// the client's own codec class, so that both sides agree byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/protocol/CommandEncryptor.h"
#include "platform/Threading.h"

namespace Quarn::LineServer {

enum class LineMode { Plain, Rotation, Aes };

const char* lineModeName(LineMode mode);

// The first IVs of the AES connections seen so far. A client codec keeps the
// key of its first IV when it reconnects, so a line that does not decode with
// its own IV is tried against these too.
class KeyRing {
 public:
  static constexpr size_t kCapacity = 256;  // the oldest is forgotten beyond this

  void add(const std::vector<uint8_t>& firstIv);
  // Newest first.
  std::vector<std::vector<uint8_t>> snapshot();

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> ivs_;  // guarded by mutex_; newest last
};

struct DecodedLine {
  bool recognised = false;  // the text starts with a command word of the protocol
  LineMode mode = LineMode::Plain;
  uint8_t shift = 0;                        // rotation shift, for LineMode::Rotation
  bool earlierKey = false;                  // AES with the key of an earlier connection
  std::string text;                         // the command without its final '\n'
  std::shared_ptr<CommandEncryptor> codec;  // the codec that decoded it
};

// One per connection, used by its thread only.
class LineCodec {
 public:
  // `seed` seeds the IVs and pads of this connection's AES replies.
  LineCodec(std::vector<uint8_t> keyMask, std::shared_ptr<KeyRing> keys,
            std::shared_ptr<IThreadFactory> threads, uint32_t seed);

  // `line` is one received line with its final '\n'. Decodes it with the
  // encoding adopted so far; when that gives no command (or none is adopted
  // yet), tries every encoding in turn.
  DecodedLine decode(const std::string& line);

  // Makes the line's encoding the connection's: later lines are decoded and
  // replies encoded with it.
  void adopt(const DecodedLine& line);
  bool hasMode() const { return adopted_ != nullptr; }
  LineMode mode() const { return mode_; }
  uint8_t shift() const { return shift_; }

  // A reply text (without '\n') as the wire bytes of one line in the adopted
  // encoding; plain text while none is adopted.
  std::string encode(const std::string& text);

 private:
  std::shared_ptr<CommandEncryptor> makeCodec(bool aes, uint8_t shift);
  DecodedLine detect(const std::string& line);
  DecodedLine detectAes(const std::string& line);

  std::vector<uint8_t> keyMask_;
  std::shared_ptr<KeyRing> keys_;
  std::shared_ptr<IThreadFactory> threads_;
  std::shared_ptr<IEncryptor> aes_;
  uint32_t seed_;
  std::shared_ptr<CommandEncryptor> adopted_;
  LineMode mode_ = LineMode::Plain;
  uint8_t shift_ = 0;
};

// True when `text` begins with one of the protocol's command words, followed
// by a blank or nothing, and holds printable characters only.
bool isCommandText(const std::string& text);

}  // namespace Quarn::LineServer
