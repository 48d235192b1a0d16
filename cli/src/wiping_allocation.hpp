// Every allocation of the program goes through the wiping allocator of
// support/secret.hpp: the C++ heap (operator new and delete are replaced in
// wiping_allocation.cpp, so that the copies the command-line parser, the JSON
// reader and the runtime make are zeroed when freed) and the heaps of the HTTP
// and TLS libraries, which hold request and reply bodies.
#pragma once

namespace wiping_allocation {

// Hands the wiping allocator to OpenSSL and libcurl. Must run before either
// library allocates anything, first thing in main. False when a library
// refused (it had allocated already).
[[nodiscard]] bool route_library_allocations();

}  // namespace wiping_allocation
