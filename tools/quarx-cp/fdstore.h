// The TAPs' files kept by systemd's file descriptor store across a restart
// of quarx-cp (FileDescriptorStoreMax= in its unit). A TAP whose last file
// closes loses its carrier, and the kernel then forgets the neighbours on
// it and tells the routing daemons that the link went down; held by
// systemd meanwhile, the TAP stays as it was and the next quarx-cp takes
// the very same files back. Without systemd nothing is kept, and the next
// quarx-cp attaches to the persistent TAPs anew.
#pragma once

#include <string>

namespace cp {

// At start: the files systemd passed ($LISTEN_FDS, named by
// $LISTEN_FDNAMES), if they are for this process.
void fdstore_take();
// The passed file of the TAP of that name (which it is, checked), or -1;
// each is handed out once.
int fdstore_claim(const std::string &name);
// Gives systemd a TAP's file to keep, under the TAP's name.
void fdstore_keep(const std::string &name, int fd);
// Tells systemd to let go of it (the TAP was deleted, or is to go).
void fdstore_drop(const std::string &name);

}  // namespace cp
