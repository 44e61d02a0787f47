/* Control interface of the stand-in device runtime. The stand-in replaces the real runtime
 * and simulator for tests and the demo only; it never ships with the collector.
 *
 * Settings from the environment, read at the stand-in's first call:
 *   STANDIN_RESULTS      results to return, "fn=R" (every call of fn) or "fn@N=R" (its N-th
 *                        call, counting from 1), separated by commas
 *   STANDIN_CALL_LOG     a file to which every call appends one line with its arguments
 *   STANDIN_ECHO         "1": every call also writes "standin: <function> -> <result>" to
 *                        standard error, so that a test sees it among the collector's lines
 *   STANDIN_SIMULATOR    "launch" (default): each accepted launch appends its trace at once;
 *                        "sync": traces of a stream's launches are appended when the stream
 *                        (or the device) is synchronised; "off": no traces. Any other value
 *                        is said in one line on standard error, and launch mode is used
 *   STANDIN_SYNC_AWAITS  "S:A,...": the first synchronisation of stream S ("device": of the
 *                        device) returns only once stream A has had a launch since it began, as
 *                        one whose work waits for an event that launch records; the
 *                        stand-in lets other calls run meanwhile (S and A as handle values,
 *                        0x... allowed; gives up after 20 s)
 *   STANDIN_WRITER       "append" (default): each trace is appended to its log, opened for
 *                        it with O_APPEND; "offset": each log is opened once, on its first
 *                        trace, and kept open without O_APPEND, so that each trace goes at
 *                        the descriptor's own offset (a log emptied meanwhile grows back
 *                        there, after a hole)
 *   STANDIN_TRACE_LINES  lines of trace before the closing "+++++" line (default 3)
 *   STANDIN_CORE_FILES   comma-separated log file names (default: four per-core files)
 *   VORKEL_CAMODEL_LOG   the directory of the log files (default ".")
 */
#ifndef VORKEL_STANDIN_STANDIN_CONTROL_H_
#define VORKEL_STANDIN_STANDIN_CONTROL_H_

#include <stdint.h>

#include "device/runtime_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STANDIN_MAX_ARGS 8

/* The arguments one call received, in parameter order, each widened to 64 bits. */
typedef struct standin_call {
  unsigned count;
  uint64_t args[STANDIN_MAX_ARGS];
} standin_call_t;

/* Makes the `nth` call of `function` (from now on, counting all its calls from 1) return
 * `result`; `nth` 0 means every call. */
void standin_set_result(const char* function, unsigned nth, rtError_t result);

/* Forgets results, counts, recorded calls and pending traces. */
void standin_reset(void);

/* Number of calls of `function` so far. */
unsigned standin_call_count(const char* function);

/* Copies the arguments of the last call of `function`; returns 0 when it was never called. */
int standin_last_call(const char* function, standin_call_t* out);

/* Number of synchronisations waiting, as STANDIN_SYNC_AWAITS asks, for a launch. */
unsigned standin_waiting_syncs(void);

/* Number of launches the stand-in accepted so far (the sequence number of the next one). */
uint64_t standin_launch_count(void);

#ifdef __cplusplus
}
#endif

#endif /* VORKEL_STANDIN_STANDIN_CONTROL_H_ */
