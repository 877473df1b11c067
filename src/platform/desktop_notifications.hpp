// Desktop notifications: the freedesktop notification service on the session
// bus. Main thread only (the GLib main context); every callback runs there.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;

  struct Notification {
    std::string summary;         // plain text
    std::string body;            // plain text; escaped only for a service that announces body markup
    std::string default_action;  // the label of the notification's default action
    std::string icon;            // an icon theme name or a file:// address; empty for none
  };

  // Shows `notification` under `key`. `activated` runs when the user invokes
  // its default action (clicks it); `failed` runs when no notification
  // service took it (none on the bus, or it refused the notification). At
  // most one of the two runs, at most once.
  virtual void show(const std::string& key, Notification notification, std::function<void()> activated,
                    std::function<void()> failed) = 0;
  // Takes the notification shown under `key` away, if it is still shown.
  virtual void withdraw(const std::string& key) = 0;
};

// The notifications of the session bus's org.freedesktop.Notifications
// service, reached through GIO's D-Bus; only that service's own signals are
// heard.
std::unique_ptr<DesktopNotifications> session_notifications();

}  // namespace platform
