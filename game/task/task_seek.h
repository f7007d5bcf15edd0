// Task seeking: an idle worker unit looks through its owner's queue for work it can take now.
#pragma once

struct Brimlet;

// The unit looks for a task in its owner's queue at once (a new starter unit, a notified idle
// unit, a unit whose task ended).
void brimlet_seek_task(Brimlet& brimlet);
