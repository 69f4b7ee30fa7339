#pragma once

#include "frequent_events.hpp"
#include "stream_log.hpp"

namespace torvane::reader {

// Where a record goes: a log, and the sketch of event names kept beside it, if
// one is. Both belong to the caller and outlive the run.
struct Sink {
    StreamLog* log = nullptr;
    FrequentEvents* names = nullptr;
};

}  // namespace torvane::reader
