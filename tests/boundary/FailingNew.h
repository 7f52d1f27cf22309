// A replaced global operator new that can be told to fail: the test binary
// that links FailingNew.cpp owns every C++ allocation of the process,
// including those of the libraries it loads with dlopen.
#ifndef TESTS_BOUNDARY_FAILINGNEW_H
#define TESTS_BOUNDARY_FAILINGNEW_H

namespace failnew {

// Lets `nAllowed` more allocations succeed and makes the next one throw
// std::bad_alloc; after that one failure allocations succeed again.
void FailAfter(long nAllowed);
// Stops a failure that has not happened yet.
void Off();
// Whether the armed failure has happened.
bool Tripped();

}  // namespace failnew

#endif
