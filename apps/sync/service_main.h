#pragma once
// The sync service from the hello frame to the exit code.
namespace drel::sync_service {

// Reads frames from `in_fd`, writes frames to `out_fd`, logs to standard error. Returns the
// exit code: 0 after an orderly stop or when the input ends before any frame, 1 when the
// frame-reader thread cannot start, 2 when the first frame is unreadable or not "hello".
int run_sync_service(int in_fd, int out_fd);

}  // namespace drel::sync_service
