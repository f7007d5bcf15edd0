// The frame flush: at the end of every frame, the objects marked dirty become rows in the
// frame's one pipelined batch (written, deleted or tombstoned), the destroyed ones leave memory
// with their destruction sent, and the batch is closed with one pipeline sync. Main thread only.
#pragma once

// The end-of-frame database pass: writes the dirty objects into the frame batch, closes the
// batch with one pipeline sync and pumps. Nothing without a pipelined main connection.
void db_flush_frame();
