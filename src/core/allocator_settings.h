// Settings of the C library's allocator that the program makes once, at start, before any
// thread: see the .cpp for each value's reason.
#pragma once

namespace halvo::core {

// Call first thing in main, before any thread starts; harmless when called again.
void apply_allocator_settings();

}  // namespace halvo::core
