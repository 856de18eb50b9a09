// Answers of this person's other devices to this device's asks: the sync
// pass takes the answered events out of the queue and makes each answered
// history or file ready to download (a "blobGet" token and the places it
// goes), queueing it in client.received_answers for the files exchange,
// which downloads, checks and takes it in. Nothing is downloaded here.
//
// Holds the client and its store for the whole call; one task at a time.
#pragma once

#include "core/net/client.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// Takes every Answered event out of the queue (the others stay, in order)
// and, in order, makes each ready. A history answer needs its blob and
// sealed key ("a history answer has no blob" / "... no key"), whose opened
// record gives key, sha256 and size ("the history's key has no size"); its
// temporary file "nolvane-blob-{id}.tmp" is made (0600) and listed in
// received_answer_temp_files once the token came. A files answer queues
// each file of a message this device holds, with its kept place and
// ".part" file; a file that cannot be made ready is noted ("{file}: {why}")
// and its ask cleared in the store, so it can be asked again. An answer
// that cannot be taken in adds "the answer to the ask about room {} could
// not be taken in: {}" to ask_errors; a failed history answer's range
// leaves client.asked_gaps. Never fails; an answer is never retried.
void take_answers(RelayClient& client, SyncReport& report);

}  // namespace nolvane::core::net
