// The console programs print on. For now a text stream: what programs print
// goes to the host's standard output (or a test's buffer) as it comes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace quoll {

class Console {
 public:
  // Where console text goes; null keeps it only in the capture.
  void set_output(std::ostream* os) { out_ = os; }
  void set_capture(bool on) { capture_ = on; }
  void write(std::string_view text);
  const std::string& captured() const { return captured_; }
  void clear_capture() { captured_.clear(); }
  void flush();

 private:
  std::ostream* out_ = nullptr;
  bool capture_ = false;
  std::string captured_;
};

}  // namespace quoll
