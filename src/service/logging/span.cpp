// Spans: each thread keeps the stack of spans it has entered.

#include <utility>

#include "service/logging/event.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

thread_local SpanContext entered_spans;

}  // namespace

Span::Span(std::string name, Level level, Fields fields)
    : data_(std::make_shared<const SpanData>(SpanData{std::move(name), level, std::move(fields)})) {}

// The destructor pops the last entry, whichever it is, so guards must end in reverse order on the
// thread that made them.
SpanGuard::SpanGuard(const Span& span) { entered_spans.push_back(span.data()); }

SpanGuard::~SpanGuard() { entered_spans.pop_back(); }

// Returns a copy, which stays unchanged when this thread enters or leaves spans later.
SpanContext current_span_context() { return entered_spans; }

const SpanContext& entered_span_context() { return entered_spans; }

// Replaces the thread's whole stack, not just its top, until the guard ends.
SpanContextGuard::SpanContextGuard(SpanContext context) : previous_(std::exchange(entered_spans, std::move(context))) {}

SpanContextGuard::~SpanContextGuard() { entered_spans = std::move(previous_); }

}  // namespace kestrune::service
