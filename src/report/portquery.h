// Port query replies: the command thread builds a block, the statistics
// thread sends it (it is the only writer to the controller).
#pragma once

// Statistics thread, once per 100 ms tick: send a pending block whole.
void portstats_relay();
