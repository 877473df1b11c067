// The input guard: a small process of the program's own (wf-input-guard,
// beside the executable) that lets go of what the replay holds down on the X
// server when the program ends without letting go itself (a kill, a crash,
// the out-of-memory killer).
//
// The X server keeps down what a dead XTest client held, and may drop the
// requests the client had sent but it had not run yet when it finds the
// client gone: a key pressed without the spare tap behind it then repeats.
// The guard has an X connection of its own, a page of memory it shares with
// the program (its descriptor 3) and a pipe from the program (its standard
// input), on which nothing is written: the pipe ends when the program does,
// however it ends. The page says what is held: the program marks a key or
// button in it before its press goes to the server and unmarks it once its
// release has been taken, one byte at a time, so the page never misses
// anything that may be down, whatever instant the program dies at. Nothing
// per key costs a system call or wakes the guard, once the guard has said on
// its standard output that it has taken up its work. When the pipe ends, the
// guard waits until the server has closed the program's connection (it
// destroys the window the program made on it; 3 s at most), so nothing the
// program sent can run after the guard's releases, then lets go of what the
// page marks (with the spare key, whenever a key is marked), and ends. After
// an orderly end nothing is marked, and the guard ends at once.
//
// Kills aimed at the program by name (its process name or command line) do
// not reach the guard: neither its name nor its command line holds the
// program's. A signal that asks for a stop (SIGHUP, SIGINT, SIGTERM) is
// ignored by it: it ends when the program has.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>

#include "platform/linux/input_guard_page.hpp"

namespace platform::x11 {

// The program's end of the guard. The guard is started at the first mark,
// so a program that never replays a press starts none. Everything runs on
// the thread that owns the connection.
class InputGuard {
 public:
  InputGuard() = default;
  // Ends the pipe and waits a bounded while for the guard to end. Close the
  // X connection first: a guard that finds something marked waits for it.
  ~InputGuard();
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

  // What `c` holds, or is about to press: call before a press is sent and
  // after a release has been taken. When the guard cannot be started, or
  // ends without saying it has taken up its work (heard at the marks after
  // its start), this says so in the log once, and the replay goes on without
  // it.
  void mark(xcb_connection_t* c, xcb_window_t root, const std::uint8_t (&keys)[32],
            const std::uint8_t (&buttons)[32], std::uint8_t spare);

 private:
  bool start(xcb_connection_t* c, xcb_window_t root);
  // False once the guard has ended without saying it is ready; true while
  // it is still starting. One read, without waiting.
  bool heard_from_guard();
  // guard_exit: how the guard ended (an exit code, 128 + a signal), -1 when
  // not known or it never ran.
  void give_up(const char* what, int os_error, int guard_exit = -1);

  GuardPage* page_ = nullptr;
  int pipe_ = -1;
  int ready_ = -1;  // where the guard says it is ready, until it has
  pid_t pid_ = -1;
  bool failed_ = false;
};

}  // namespace platform::x11
