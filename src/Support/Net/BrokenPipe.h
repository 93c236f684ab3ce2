#pragma once
// SIGPIPE on the socket layer's own threads. A write to a peer that hung up raises it where
// the write cannot say MSG_NOSIGNAL (sendfile, a library's writes); blocked on the thread, it
// stays pending instead of ending the process and the write fails with EPIPE. The pending
// signal is then taken back, so that it never reaches anyone later.

namespace quillstar::net {

// Blocks SIGPIPE on the calling thread.
void blockBrokenPipe();
// Takes back a SIGPIPE pending on the calling thread, if there is one.
void discardBrokenPipe();

}  // namespace quillstar::net
