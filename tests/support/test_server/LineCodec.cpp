/*
 * Finds out how a client encodes its lines and answers in kind. A received line goes through
 * decode, which tries the adopted codec first and then plain text, the 25 letter rotations and
 * AES, in that order; the first result that reads as a protocol command wins. Decoding adopts
 * nothing by itself: the caller passes the result to adopt, and from then on encode uses the same
 * codec. The KeyRing is the state that connections share.
 */
#include "LineCodec.h"

#include <array>

#include "engine/protocol/AESEncryptor.h"
#include "engine/protocol/LetterRotation.h"

namespace Quarn::LineServer {

namespace {

const std::array<const char*, 10> kCommandWords = {
    "HI",     "GETIP",        "PING",      "CAPABILITIES", "DOWNLOAD",
    "UPLOAD", "UPLOAD_STATS", "INITPLOSS", "ME",           "PLOSS"};

std::string withoutNewline(const std::string& line) {
  if (!line.empty() && line.back() == '\n') return line.substr(0, line.size() - 1);
  return line;
}

}  // namespace

const char* lineModeName(LineMode mode) {
  switch (mode) {
    case LineMode::Plain:
      return "plain";
    case LineMode::Rotation:
      return "rotation";
    case LineMode::Aes:
      return "aes";
  }
  return "unknown";
}

// This test is what tells a right decoding from a wrong one. The first word must match in full:
// "PING 5" and "PING" pass, while "PINGS", " PING" and an empty text fail.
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
  // A known IV keeps its place, so adding it again does not save it from being dropped as the
  // oldest.
  for (const auto& iv : ivs_) {
    if (iv == firstIv) return;
  }
  if (ivs_.size() == kCapacity) ivs_.erase(ivs_.begin());
  ivs_.push_back(firstIv);
}

std::vector<std::vector<uint8_t>> KeyRing::snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::vector<std::vector<uint8_t>>(ivs_.rbegin(), ivs_.rend());
}

LineCodec::LineCodec(std::vector<uint8_t> keyMask, std::shared_ptr<KeyRing> keys,
                     std::shared_ptr<IThreadFactory> threads, uint32_t seed)
    : keyMask_(std::move(keyMask)),
      keys_(std::move(keys)),
      threads_(std::move(threads)),
      aes_(std::make_shared<AESEncryptor>()),
      seed_(seed) {}

std::shared_ptr<CommandEncryptor> LineCodec::makeCodec(bool aes, uint8_t shift) {
  auto codec = std::make_shared<CommandEncryptor>(aes ? aes_ : nullptr, threads_, seed_, keyMask_);
  codec->configure(aes, shift);
  return codec;
}

// Tries the line's own IV first and then the remembered ones, newest first. The bytes are
// unescaped here just to read the IV; codec->decode gets the line as it was received.
DecodedLine LineCodec::detectAes(const std::string& line) {
  DecodedLine decoded;
  decoded.mode = LineMode::Aes;
  std::vector<uint8_t> bytes(line.begin(), line.end());
  CommandEncryptor::unescape(bytes);
  if (bytes.size() < CommandEncryptor::kIvSize) return decoded;
  std::vector<std::vector<uint8_t>> candidates = {
      std::vector<uint8_t>(bytes.begin(), bytes.begin() + CommandEncryptor::kIvSize)};
  for (auto& iv : keys_->snapshot()) candidates.push_back(std::move(iv));
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A fresh codec for each candidate keeps the key of a failed try out of the next one.
    std::shared_ptr<CommandEncryptor> codec = makeCodec(true, 0);
    codec->getKey(candidates[i]);  // keys the codec as the client's was keyed
    std::string text = codec->decode(line);
    if (!isCommandText(text)) continue;
    decoded.recognised = true;
    decoded.earlierKey = i > 0;
    decoded.text = text;
    decoded.codec = codec;
    // Only a new key is added; one that came from the ring is there already.
    if (i == 0) keys_->add(candidates[0]);
    return decoded;
  }
  return decoded;
}

DecodedLine LineCodec::detect(const std::string& line) {
  DecodedLine decoded;
  decoded.text = withoutNewline(line);
  if (isCommandText(decoded.text)) {
    decoded.recognised = true;
    decoded.codec = makeCodec(false, 0);
    return decoded;
  }
  // Shift 0 is the plain case tested above, so 1 to 25 remain.
  for (uint8_t shift = 1; shift < 26; ++shift) {
    std::string text = decoded.text;
    unrotateLetters(text, shift);
    if (!isCommandText(text)) continue;
    decoded.recognised = true;
    decoded.mode = LineMode::Rotation;
    decoded.shift = shift;
    decoded.text = text;
    decoded.codec = makeCodec(false, shift);
    return decoded;
  }
  DecodedLine aes = detectAes(line);
  // When nothing fits, the caller gets the raw text with recognised false and no codec.
  return aes.recognised ? aes : decoded;
}

DecodedLine LineCodec::decode(const std::string& line) {
  if (adopted_) {
    DecodedLine decoded;
    decoded.mode = mode_;
    decoded.shift = shift_;
    decoded.codec = adopted_;
    decoded.text = withoutNewline(adopted_->decode(line));
    decoded.recognised = isCommandText(decoded.text);
    // A line the adopted codec cannot read falls through to detection, so a client may change its
    // encoding in mid-connection.
    if (decoded.recognised) return decoded;
  }
  return detect(line);
}

void LineCodec::adopt(const DecodedLine& line) {
  adopted_ = line.codec;
  mode_ = line.mode;
  shift_ = line.shift;
}

std::string LineCodec::encode(const std::string& text) {
  if (!adopted_) return text + "\n";
  std::vector<uint8_t> wire = adopted_->encode(text + "\n");
  return std::string(wire.begin(), wire.end());
}

}  // namespace Quarn::LineServer
