/*
 * Generates oversized or deeply nested input and measures what handling it costs the process. The
 * multipart form is described by a few numbers; its size is computed and its stream generated from
 * the same two text helpers, so both agree byte for byte. The measuring functions read the
 * process's own entries under /proc.
 */
#include "support/hostile_input.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::testing {

std::string nestedJSON(std::size_t depth, std::string_view inner, std::size_t width) {
  std::string out;
  // Room for the brackets and for each copy with a comma, one byte more than needed: depth 2 and
  // width 3 of "0" reserve 10 for the 9 bytes of "[[0,0,0]]".
  out.reserve(2 * depth + width * (inner.size() + 1));
  out.append(depth, '[');
  for (std::size_t i = 0; i < width; ++i) {
    if (i > 0) out += ',';
    out += inner;
  }
  out.append(depth, ']');
  return out;
}

namespace {

// Of the three line ends at the close, the first ends the header line, the second ends the
// headers, and the third belongs before the next delimiter. Copies can therefore be joined with
// nothing between them.
std::string partText(const EmptyPartsForm& form) {
  std::string head = "--" + form.boundary + "\r\nContent-Disposition: form-data; name=\"";
  head.append(form.nameLength, 'n');
  head += form.files ? "\"; filename=\"f\"\r\n\r\n\r\n" : "\"\r\n\r\n\r\n";
  return head;
}

std::string closingText(const EmptyPartsForm& form) { return "--" + form.boundary + "--\r\n"; }

// Hands out the same part again and again, then the closing delimiter.
class partsBuffer : public std::streambuf {
 public:
  partsBuffer(std::string part, std::size_t count, std::string closing)
      : part_(std::move(part)), closing_(std::move(closing)), left_(count) {}

 protected:
  // Called when the current piece is used up. It points the read area at the same part_ again, so
  // memory stays at one part however many are sent; with a count of zero the closing text comes at
  // once. Both texts start with "--", so neither is empty and *gptr() is valid after setg.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ > 0) {
      --left_;
      setg(part_.data(), part_.data(), part_.data() + part_.size());
    } else if (!closed_) {
      closed_ = true;
      setg(closing_.data(), closing_.data(), closing_.data() + closing_.size());
    } else {
      return traits_type::eof();
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string part_, closing_;
  std::size_t left_;
  bool closed_ = false;
};

class partsStream : public std::istream {
 public:
  // The base is initialised before the member, so get() runs while the argument still owns the
  // buffer; the move afterwards leaves that pointer valid.
  explicit partsStream(std::unique_ptr<partsBuffer> buffer) : std::istream(buffer.get()), buffer_(std::move(buffer)) {}

 private:
  std::unique_ptr<partsBuffer> buffer_;
};

// The kernel gives these values in kB, hence the factor of 1024. The colon in the prefix keeps a
// longer field name from matching; a field not found gives 0.
std::size_t statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::size_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

}  // namespace

// Widened before multiplying, so the product is 64-bit. With the default boundary a plain part
// takes 70 bytes plus its name: 1000 parts with 30-byte names make 1000 * 100 + 27 = 100027.
std::uint64_t EmptyPartsForm::size() const {
  return static_cast<std::uint64_t>(partText(*this).size()) * parts + closingText(*this).size();
}

std::unique_ptr<std::istream> EmptyPartsForm::stream() const {
  return std::make_unique<partsStream>(std::make_unique<partsBuffer>(partText(*this), parts, closingText(*this)));
}

// The descriptor that walks the folder is listed as well, so compare two calls rather than expect
// an exact figure.
std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::size_t residentBytes() { return statusField("VmRSS"); }

bool resetResidentPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Without the flush the text could still sit in the buffer, and a refusal by the kernel would
  // not show in the stream's state.
  out.flush();
  return static_cast<bool>(out);
}

std::size_t residentPeakBytes() { return statusField("VmHWM"); }

// GCC announces sanitizers by macros, Clang through __has_feature. That check is nested because a
// compiler without __has_feature could not parse its call in the same condition.
std::size_t memoryBudget(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return bytes * 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return bytes * 4;
#else
  return bytes;
#endif
#else
  return bytes;
#endif
}

}  // namespace qv::testing
