#include "console/console.h"

namespace quoll {

void Console::write(std::string_view text) {
  if (capture_) captured_.append(text);
  if (out_) out_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Console::flush() {
  if (out_) out_->flush();
}

}  // namespace quoll
