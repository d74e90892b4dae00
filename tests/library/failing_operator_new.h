// The memory tests' replacement of the global operator new and delete
// (linked into the test program): it can make allocations fail, either all
// of them after a number of allowed ones, or only the n-th one counted, and
// counts the allocations made inside a window that a test opens around the
// library's calls, so that the test framework's own allocations are neither
// counted nor failed.
#ifndef ASSET_BUNDLE_TESTS_LIBRARY_FAILING_OPERATOR_NEW_H
#define ASSET_BUNDLE_TESTS_LIBRARY_FAILING_OPERATOR_NEW_H

namespace failing_new {

// Every allocation fails once `allowed` more have been made; -1: no limit.
void fail_after(long allowed);
void stop_failing();

// The counting window: only allocations made while it is open are counted.
void open_window();
void close_window();
// Forgets the counts and the live blocks; the window is closed.
void reset_counts();
// Allocations counted since reset_counts().
long counted();
// The n-th counted allocation from now fails (and only that one); 0: none.
void fail_counted(long n);
// Whether the allocation chosen with fail_counted() has been refused.
bool counted_failure_happened();
// Blocks counted since reset_counts() that are not freed yet.
long live_counted();

}  // namespace failing_new

#endif
