/*
 * Parses JSON text by recursive descent into a JsonValue tree and lets tests look into that tree.
 * parseStrictJson runs one Reader over one text, and parseJsonLines cuts its text at line feeds
 * and hands each piece to parseStrictJson. The read methods of a Reader share one position, which
 * they move past what they accept; the first failure is kept while false travels back up to
 * document(). The JsonValue accessors report a wrong path or kind as a gtest failure and still
 * return something, so the test goes on. pythonAcceptsJson asks a python3 child instead and does
 * not use Reader.
 */
#include "support/platform/StrictJson.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace Quarn::Testing {
namespace {

// Serves a single document() call, since the position and the failure reason are never reset. It
// keeps a reference to the text, which must outlive it.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  std::optional<JsonValue> document(std::string* error) {
    JsonValue value;
    skipSpace();
    bool ok = readValue(value, 0);
    if (ok) {
      skipSpace();
      // Without this check "1 2" would pass as the number 1.
      if (pos_ != text_.size()) ok = fail("text after the value");
    }
    if (!ok) {
      if (error) *error = reason_ + " at offset " + std::to_string(failedAt_);
      return std::nullopt;
    }
    return value;
  }

 private:
  // Bounds the recursion through readValue, so that deep nesting fails instead of exhausting the
  // stack. The outermost value has depth 0: 201 nested arrays pass, but a value inside the
  // innermost one has depth 201 and fails.
  static constexpr int kMaxDepth = 200;

  // Records the current position with the first reason and returns false, so callers can return
  // its result directly. For "01" the report is "leading zero at offset 1".
  bool fail(const std::string& reason) {
    if (reason_.empty()) {
      reason_ = reason;
      failedAt_ = pos_;
    }
    return false;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // Must not be called at the end of the text. The cast keeps bytes from 0x80 up positive where
  // char is signed; the range tests in readString and utf8Sequence depend on that.
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  // Only the four white-space characters of the grammar.
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  // Matches a prefix only: "truex" passes here and fails in document() as text after the value.
  bool literal(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0) return fail("unknown literal");
    pos_ += w.size();
    return true;
  }

  bool readValue(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (atEnd()) return fail("value expected");
    switch (peek()) {
      case '{':
        return readObject(value, depth);
      case '[':
        return readArray(value, depth);
      case '"':
        value.kind = JsonValue::Kind::String;
        return readString(value.text);
      case 't':
        value.kind = JsonValue::Kind::Boolean;
        value.boolean = true;
        return literal("true");
      case 'f':
        value.kind = JsonValue::Kind::Boolean;
        return literal("false");
      case 'n':
        value.kind = JsonValue::Kind::Null;
        return literal("null");
      default:
        // Whatever starts no other value is tried as a number, so a stray letter is reported as
        // "digit expected".
        value.kind = JsonValue::Kind::Number;
        return readNumber(value.text);
    }
  }

  bool readObject(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::Object;
    ++pos_;
    skipSpace();
    // The empty object needs its own exit because the loop below insists on a key. That is also
    // why a trailing comma, as in {"a":1,}, ends in "key expected".
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return fail("key expected");
      std::string key;
      if (!readString(key)) return false;
      if (value.find(key)) return fail("duplicate key " + key);
      skipSpace();
      if (atEnd() || peek() != ':') return fail("':' expected");
      ++pos_;
      skipSpace();
      JsonValue member;
      if (!readValue(member, depth + 1)) return false;
      value.members.emplace_back(key, std::move(member));
      skipSpace();
      if (atEnd()) return fail("unterminated object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return fail("',' or '}' expected");
    }
  }

  bool readArray(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::Array;
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      JsonValue element;
      // After a comma an element is mandatory: in [1,] the closing bracket reaches readNumber and
      // fails as "digit expected".
      if (!readValue(element, depth + 1)) return false;
      value.elements.push_back(std::move(element));
      skipSpace();
      if (atEnd()) return fail("unterminated array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("',' or ']' expected");
    }
  }

  bool digits() {
    const size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the grammar and copies the digits as written, so no precision is lost here; number()
  // and integer() convert later.
  bool readNumber(std::string& out) {
    const size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return fail("digit expected");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: 0, -0 and 0.5 pass, 01 does not.
      if (!atEnd() && peek() >= '0' && peek() <= '9') return fail("leading zero");
    } else if (!digits()) {
      return fail("digit expected");
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail("fraction digit expected");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail("exponent digit expected");
    }
    out = text_.substr(start, pos_ - start);
    return true;
  }

  // Reads four hex digits and leaves pos_ after them. The length check comes first because peek()
  // has no bounds check. For "00e9" out goes 0, 0, 14, 14 * 16 + 9 = 233.
  bool hex4(unsigned& out) {
    if (pos_ + 4 > text_.size()) return fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = peek();
      unsigned v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return fail("bad \\u escape");
      }
      out = out * 16 + v;
      ++pos_;
    }
    return true;
  }

  // Puts six-bit groups behind a lead byte whose high bits give the length. U+00E9 (233) becomes
  // 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. Surrogates must be ruled out by the caller, as they
  // would be encoded like any other value.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8Sequence(std::string& out) {
    const unsigned char lead = peek();
    size_t length;
    unsigned min;
    unsigned cp;
    // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upwards only values past U+10FFFF, so
    // those leads fail here, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, min = 0x10000, cp = lead & 0x07;
    } else {
      return fail("invalid UTF-8");
    }
    if (pos_ + length > text_.size()) return fail("truncated UTF-8");
    for (size_t i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text_[pos_ + i]);
      if ((c & 0xC0) != 0x80) return fail("invalid UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    // Some bad sequences have a valid lead byte and show only in the decoded value: E0 80 80 gives
    // 0, below the minimum 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid UTF-8");
    out.append(text_, pos_, length);
    pos_ += length;
    return true;
  }

  // Expects pos_ on the opening quote and appends to out, so callers pass an empty string. Escapes
  // are decoded; other characters are copied once checked.
  bool readString(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        if (!utf8Sequence(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) return fail("unterminated escape");
      const char e = static_cast<char>(peek());
      ++pos_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (text_.compare(pos_, 2, "\\u") != 0) return fail("lone surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("unknown escape");
      }
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  std::string reason_;
  size_t failedAt_ = 0;
};

}  // namespace

const JsonValue* JsonValue::find(const std::string& key) const {
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// Looks up one path segment per round with find(), so "a.b" takes member a and then b inside it.
// Array elements and keys that contain a dot cannot be reached this way. The result refers into
// this tree, or to the shared null value when a member is missing.
const JsonValue& JsonValue::at(const std::string& path) const {
  static const JsonValue missing;
  const JsonValue* node = this;
  size_t start = 0;
  while (node) {
    const size_t dot = path.find('.', start);
    node =
        node->find(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!node) {
    ADD_FAILURE() << "no member " << path;
    return missing;
  }
  return *node;
}

std::vector<std::string> JsonValue::keys() const {
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.first);
  return names;
}

// EXPECT_TRUE does not stop the test, so the conversion runs in any case: the string "12" fails
// the test and still returns 12.
double JsonValue::number() const {
  EXPECT_TRUE(isNumber()) << "not a number: " << text;
  return std::strtod(text.c_str(), nullptr);
}

// Goes by the spelling, not the value: 2.0 and 1e3 count as no integers.
int64_t JsonValue::integer() const {
  EXPECT_TRUE(isNumber() && text.find_first_of(".eE") == std::string::npos)
      << "not an integer: " << text;
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::optional<JsonValue> parseStrictJson(const std::string& text, std::string* error) {
  return Reader(text).document(error);
}

std::optional<std::vector<JsonValue>> parseJsonLines(const std::string& text, std::string* error) {
  std::vector<JsonValue> documents;
  // The final line feed is also what the loop below relies on: each find() then succeeds, and end
  // is never npos.
  if (text.empty() || text.back() != '\n') {
    if (error) *error = "the text does not end with a line break";
    return std::nullopt;
  }
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    std::string reason;
    std::optional<JsonValue> value = line.empty() ? std::nullopt : parseStrictJson(line, &reason);
    if (!value) {
      if (error) {
        *error = "line " + std::to_string(documents.size() + 1) + ": " +
                 (line.empty() ? std::string("empty") : reason);
      }
      return std::nullopt;
    }
    documents.push_back(std::move(*value));
    start = end + 1;
  }
  return documents;
}

// Verdicts come in the order of the texts. Any failure to write the files, run the child or read a
// full set of answers gives an empty vector.
std::vector<bool> pythonAcceptsJson(const std::vector<std::string>& texts) {
  // Through files, so that a child that ends early cannot raise SIGPIPE here;
  // one child for all of them, since starting python3 is slow.
  std::vector<std::string> paths;
  bool written = true;
  for (const std::string& text : texts) {
    char path[] = "/tmp/tachymark-json-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      written = false;
      break;
    }
    paths.push_back(path);
    // The trailing test of written keeps an earlier failure from being overwritten by a later
    // success.
    written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && written;
    close(fd);
  }
  char resultPath[] = "/tmp/tachymark-json-verdicts-XXXXXX";
  const int resultFd = mkstemp(resultPath);
  // The script stands in single quotes for the shell, so it may use only double quotes itself.
  // Python calls parse_constant for NaN and the infinities, which it would otherwise accept. The
  // try block keeps one refused text from ending the run for the rest.
  std::string command =
      "python3 -c 'import json, sys\n"
      "def refuse(word):\n"
      "    raise ValueError(word)\n"
      "for path in sys.argv[1:]:\n"
      "    try:\n"
      "        json.loads(open(path, \"rb\").read().decode(\"utf-8\"), parse_constant=refuse)\n"
      "        print(1)\n"
      "    except Exception:\n"
      "        print(0)\n"
      "'";
  for (const std::string& path : paths) command += " " + path;
  command += std::string(" > ") + resultPath + " 2>/dev/null";
  const int status = written && resultFd >= 0 ? std::system(command.c_str()) : -1;

  std::vector<bool> verdicts;
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::string output;
    char buffer[256];
    // The shell opened the result file separately, so resultFd still stands at offset 0 and reads
    // the output from its start.
    for (ssize_t n; (n = read(resultFd, buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<size_t>(n));
    for (char c : output) {
      if (c == '0' || c == '1') verdicts.push_back(c == '1');
    }
    // With a verdict missing, the others could no longer be matched to their texts.
    if (verdicts.size() != texts.size()) verdicts.clear();
  }
  if (resultFd >= 0) {
    close(resultFd);
    unlink(resultPath);
  }
  for (const std::string& path : paths) unlink(path.c_str());
  return verdicts;
}

// False also covers the case that python3 gave no verdict.
bool pythonAcceptsJson(const std::string& text) {
  const std::vector<bool> verdicts = pythonAcceptsJson(std::vector<std::string>{text});
  return !verdicts.empty() && verdicts[0];
}

}  // namespace Quarn::Testing
