#include "ctl/interrupt.hpp"

#include <unistd.h>

#include <string_view>

namespace kestrune::ctl {

Interrupt::Interrupt(int watched_output)
    : watcher_([this](int signal_number) { on_event(signal_number); }, watched_output) {}

void Interrupt::hold() {
  const std::scoped_lock lock(mutex_);
  held_ = true;
}

void Interrupt::begin_undo() {
  const std::scoped_lock lock(mutex_);
  pending_ = false;
}

bool Interrupt::interrupted() const {
  const std::scoped_lock lock(mutex_);
  return interrupted_;
}

int Interrupt::exit_status() const {
  const int number = watcher_.signal_number();
  return number == 0 ? 0 : 128 + number;
}

void Interrupt::on_event(int signal_number) {
  const std::scoped_lock lock(mutex_);
  interrupted_ = true;
  pending_ = true;
  if (call_ != nullptr) {
    call_->TryCancel();
    return;
  }
  if (held_) return;
  // Nothing was begun that needs undoing, and the wait (a name lookup, a
  // file) cannot be cancelled: end here.
  if (signal_number != 0) {
    constexpr std::string_view text = "kestrunectl: interrupted\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(128 + signal_number);
  }
  ::_exit(0);
}

Interrupt::Call::Call(Interrupt& interrupt, grpc::ClientContext& context) : interrupt_(interrupt) {
  const std::scoped_lock lock(interrupt_.mutex_);
  interrupt_.call_ = &context;
  // A context cancelled before its call starts fails that call at once.
  if (interrupt_.pending_) context.TryCancel();
}

Interrupt::Call::~Call() {
  const std::scoped_lock lock(interrupt_.mutex_);
  interrupt_.call_ = nullptr;
}

}  // namespace kestrune::ctl
