// Whether standard error is the journal's stream, for the few lines written to it
// without a logger (the fatal start-up report): under the journal each needs its
// syslog priority too.
#pragma once

namespace vantle::log {

// JOURNAL_STREAM names "<device>:<inode>" of the stream systemd connected; only a
// standard error that is that very stream counts (a child may inherit the variable).
bool stderr_is_journal();

}  // namespace vantle::log
