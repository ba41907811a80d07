// Link events of the host's interfaces (rtnetlink).
#pragma once

// Start following the link state of every interface and TAP port: each
// change is handed to the library's notifyState at once. Without netlink
// (a message says so) the once-a-second state lines remain.
void links_watch();
