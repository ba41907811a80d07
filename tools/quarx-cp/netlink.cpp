// Following the kernel: the dump sequences (a resync, an audit, a re-read
// of the routes) and the events between them, read from the netlink
// socket. rtnl.cpp decodes the messages.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "cp.h"
#include "rtnl.h"

namespace cp {

nlState nl;
int nlBuffer = 64 << 20;

namespace {

const int kDumps[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETNEIGH, RTM_GETROUTE, RTM_GETRULE};
const int kRouteDump[] = {RTM_GETROUTE};

// Gives up the dump sequence running (its remaining parts, if any, carry
// an old sequence number and count as plain events) and asks for a new one.
void resync_later(double delay) {
    nl.step = -1;
    nl.seq++;
    if (nl.resyncAt == 0) nl.resyncAt = now_s() + delay;
}

void dump_next() {
    nl.step++;
    if (nl.step >= nl.planLen) {
        // Only a complete sequence may remove what it did not mention.
        nl.step = -1;
        std::string l = sync_end(mdl, ignored, tally, totals);
        if (!l.empty()) warn(l);
        if (tally.kind == SYNC_AUDIT) sent_audit_begin(mdl, sentSt, sentJob);
        return;
    }
    if (!rtnl_dump(nl.fd, nl.plan[nl.step], ++nl.seq)) {
        warn(std::string("cannot request a netlink dump: ") + strerror(errno));
        resync_later(0.5);
    }
}

}  // namespace

void resync_start(int kind, const std::string &why) {
    bool full = kind != SYNC_REREAD;
    if (full) counts.resyncs++;
    nl.plan = full ? kDumps : kRouteDump;
    nl.planLen = full ? (int)(sizeof(kDumps) / sizeof(kDumps[0])) : 1;
    // Whichever dump starts now sees the routes after every flush so far.
    nl.rereadAt = 0;
    sync_begin(mdl, ignored, tally, full, kind, why);
    nl.step = -1;
    dump_next();
}

namespace {

// After a change the kernel follows with silent route flushes; a burst of
// them (many links going down) is answered by one re-read.
void reread_later(const std::string &why) {
    if (nl.rereadAt == 0) {
        nl.rereadAt = now_s() + 0.05;
        nl.rereadWhy = why;
    } else if (nl.rereadWhy.find(" and more") == std::string::npos && nl.rereadWhy != why) {
        nl.rereadWhy += " and more";
    }
}

}  // namespace

void nl_read() {
    static char buf[1 << 17];
    for (int batch = 0; batch < 64; batch++) {
        ssize_t n = recv(nl.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ENOBUFS) {
                // Messages were lost, maybe a part of a dump or its end:
                // the only safe answer is a complete dump again.
                counts.overruns++;
                resync_later(0.05);
                continue;
            }
            return;
        }
        // n stays signed: a last message whose length is not a multiple of
        // four takes it below 0, where NLMSG_OK must see the end.
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            bool ours = nl.step >= 0 && h->nlmsg_seq == nl.seq;
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                if (!ours) continue;
                // An interrupted dump may have missed changes; an error
                // (another dump still running) means none was made.
                if ((h->nlmsg_flags & NLM_F_DUMP_INTR) || h->nlmsg_type == NLMSG_ERROR) resync_later(0.1);
                else dump_next();
                continue;
            }
            if (ours && (h->nlmsg_flags & NLM_F_DUMP_INTR)) {
                resync_later(0.1);
                ours = false;
            }
            bool dumped = ours && tally.running;
            std::string line, why;
            if (ignored_note(ignored, mdl, h, dumped, line)) warn(line);
            if (silent_change(watch, h, why) && !ours) reread_later(why);
            linkEv link;
            bool isLink = sync_apply(mdl, tally, h, dumped, &link);
            if (h->nlmsg_type == RTM_NEWNEIGH || h->nlmsg_type == RTM_DELNEIGH) keep_message(keepFd, keeper, mdl, h);
            if (isLink && link.del) {
                for (auto &t : taps)
                    if (t.ifindex == link.ifindex) {
                        t.ifindex = 0;  // the model already forgot it
                        tap_close(t, "was deleted");
                    }
            }
        }
    }
}

void resync_due(double t) {
    if (nl.step < 0 && nl.resyncAt > 0 && t >= nl.resyncAt) {
        nl.resyncAt = 0;
        resync_start();
    } else if (nl.step < 0 && nl.auditAt > 0 && t >= nl.auditAt) {
        nl.auditAt = t + cfg.auditInterval;
        resync_start(SYNC_AUDIT, "every " + std::to_string(cfg.auditInterval) + " s");
    } else if (nl.step < 0 && nl.rereadAt > 0 && t >= nl.rereadAt) {
        resync_start(SYNC_REREAD, nl.rereadWhy);
    }
}

}  // namespace cp
