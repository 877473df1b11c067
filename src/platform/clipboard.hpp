// The desktop clipboard as the clipboard thread drives it: a backend that owns
// the thread, its event loop and the connection to the display, and a host
// (the listener) that the backend calls on that thread.
//
// Every call into the host, and every call of the backend below "thread only",
// happens on the backend's thread. The backend never calls the host from
// inside one of its own thread-only calls: notices that arrive while the host
// is busy are delivered after the host's call has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/error.hpp"

namespace platform {

// The form in which the clipboard's content was read.
enum class ClipboardFormat : std::uint8_t {
  None,          // neither files nor text (or nothing on the clipboard)
  RemoteOrigin,  // content this program placed for a remote device
  UriList,       // text/uri-list
  GnomeFiles,    // x-special/gnome-copied-files
  Utf8Text,      // UTF8_STRING or text/plain;charset=utf-8
  Latin1Text,    // STRING
};

struct ClipboardRead {
  // What to read: every form, or only a file list (None when there is none).
  bool files_only = false;
  // Bytes beyond these caps fail the read at once, before they are buffered.
  std::size_t text_cap = 0;
  std::size_t list_cap = 0;
};

struct ClipboardData {
  bool ok = false;  // false: refused, timed out, over a cap or malformed
  ClipboardFormat format = ClipboardFormat::None;
  std::string bytes;
  // The owner of the content also owns the clipboard manager's selection.
  bool manager_owned = false;
};

class ClipboardHost {
 public:
  virtual ~ClipboardHost() = default;
  // The clipboard's owner changed (the sequence number moved).
  virtual void on_clipboard_changed() = 0;
  // The retry timer fired.
  virtual void on_retry_due() = 0;
  // The check timer fired.
  virtual void on_check_due() = 0;
  // wake() was called.
  virtual void on_wake() = 0;
  // The machine resumed from sleep.
  virtual void on_resumed() = 0;
  // The read begun with start_read() ended.
  virtual void on_read_done(ClipboardData data) = 0;
  // The loop is ending; the display is still there.
  virtual void on_stopping() = 0;
};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // Starts the thread serving `host`, which must outlive stop(). Blocks until
  // the thread has reported. Failure: UserErrorKind::Permission.
  virtual VoidResult start(ClipboardHost& host) = 0;
  // Any thread: makes the thread call host.on_wake(). False once stopped.
  virtual bool wake() = 0;
  // Any thread but the backend's: ends the loop (on_stopping() is its last
  // call into the host) and joins the thread. Idempotent.
  virtual void stop() = 0;

  // Thread only. The clipboard's sequence number: raised for every change of
  // owner, after all pending notices have been taken in.
  virtual std::uint32_t sequence() = 0;
  // Thread only. Begins reading the current content without waiting; the
  // result comes to host.on_read_done(). One read at a time.
  virtual void start_read(const ClipboardRead& read) = 0;
  // Thread only. Abandons the read in progress, if any (no on_read_done).
  virtual void cancel_read() = 0;
  // Thread only. One-shot retry timer; arming it again replaces it.
  virtual void set_retry_timer(std::chrono::milliseconds after) = 0;
  virtual void kill_retry_timer() = 0;
  // Thread only. Periodic check timer, on or off.
  virtual void set_check_timer(std::optional<std::chrono::milliseconds> every) = 0;
  // Thread only. Takes the clipboard with `utf8` text; the new sequence
  // number, or nothing when ownership could not be taken.
  virtual std::optional<std::uint32_t> write_text(const std::string& utf8) = 0;
  // Thread only. Takes the clipboard with a file list in both forms and the
  // remote-origin marker.
  virtual std::optional<std::uint32_t> write_files(const std::string& uri_list, const std::string& gnome_files,
                                                   const std::string& origin) = 0;
  // Thread only. Gives the clipboard up when it still holds the files placed
  // by write_files(); otherwise leaves it alone.
  virtual void release_files() = 0;
};

// The X11 clipboard on the display named by $DISPLAY (not yet connected).
std::unique_ptr<ClipboardBackend> make_x11_clipboard();

}  // namespace platform
