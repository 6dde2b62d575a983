#include "LineCodec.h"

#include <array>

namespace Quarn::LineServer {

namespace {

const std::array<const char*, 10> kCommandWords = {
    "HI", "GETIP", "PING", "CAPABILITIES", "DOWNLOAD", "UPLOAD", "UPLOAD_STATS",
    "INITPLOSS", "ME", "PLOSS"};

char rotateLetter(char c, unsigned shift) {
  if (c >= 'a' && c <= 'z') return static_cast<char>('a' + (c - 'a' + shift) % 26);
  if (c >= 'A' && c <= 'Z') return static_cast<char>('A' + (c - 'A' + shift) % 26);
  return c;
}

std::string rotated(std::string text, unsigned shift) {
  for (char& c : text) c = rotateLetter(c, shift);
  return text;
}

std::string withoutNewline(const std::string& line) {
  if (!line.empty() && line.back() == '\n') return line.substr(0, line.size() - 1);
  return line;
}

}  // namespace

// AES lines: a stand-in until the client's codec is available to the server.
class AesLineCipher {
 public:
  bool decode(const std::string&, std::string&) { return false; }
  std::string encode(const std::string& text) { return text + "\n"; }
};

const char* lineModeName(LineMode mode) {
  switch (mode) {
    case LineMode::Plain: return "plain";
    case LineMode::Rotation: return "rotation";
    case LineMode::Aes: return "aes";
  }
  return "unknown";
}

bool isCommandText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  std::string word = text.substr(0, text.find(' '));
  for (const char* command : kCommandWords) {
    if (word == command) return true;
  }
  return false;
}

void KeyRing::add(const std::vector<uint8_t>& firstIv) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& iv : ivs_) {
    if (iv == firstIv) return;
  }
  ivs_.push_back(firstIv);
}

std::vector<std::vector<uint8_t>> KeyRing::snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ivs_;
}

LineCodec::LineCodec(std::vector<uint8_t> keyMask, std::shared_ptr<KeyRing> keys)
    : keyMask_(std::move(keyMask)), keys_(std::move(keys)) {}

LineCodec::~LineCodec() = default;

DecodedLine LineCodec::decodeAs(LineMode mode, uint8_t shift, const std::string& line) {
  DecodedLine decoded;
  decoded.mode = mode;
  decoded.shift = shift;
  switch (mode) {
    case LineMode::Plain:
      decoded.text = withoutNewline(line);
      break;
    case LineMode::Rotation:
      decoded.text = rotated(withoutNewline(line), 26u - shift);
      break;
    case LineMode::Aes:
      if (!cipher_ || !cipher_->decode(line, decoded.text)) return decoded;
      decoded.cipher = cipher_;
      break;
  }
  decoded.recognised = isCommandText(decoded.text);
  return decoded;
}

DecodedLine LineCodec::detect(const std::string& line) {
  DecodedLine plain = decodeAs(LineMode::Plain, 0, line);
  if (plain.recognised) return plain;
  for (uint8_t shift = 1; shift < 26; ++shift) {
    DecodedLine candidate = decodeAs(LineMode::Rotation, shift, line);
    if (candidate.recognised) return candidate;
  }
  return plain;
}

DecodedLine LineCodec::decode(const std::string& line) {
  if (adopted_) {
    DecodedLine decoded = decodeAs(mode_, shift_, line);
    if (decoded.recognised) return decoded;
  }
  return detect(line);
}

void LineCodec::adopt(const DecodedLine& line) {
  adopted_ = true;
  mode_ = line.mode;
  shift_ = line.shift;
  cipher_ = line.cipher;
}

std::string LineCodec::encode(const std::string& text) {
  if (!adopted_) return text + "\n";
  switch (mode_) {
    case LineMode::Plain: return text + "\n";
    case LineMode::Rotation: return rotated(text, shift_) + "\n";
    case LineMode::Aes: return cipher_ ? cipher_->encode(text) : text + "\n";
  }
  return text + "\n";
}

}  // namespace Quarn::LineServer
