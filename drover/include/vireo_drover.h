/* The hook hub's C interface. Texts cross as NUL-terminated UTF-8; texts passed in are
   borrowed for the call. No call lets a failure escape other than as its result code. */
#ifndef VIREO_DROVER_H
#define VIREO_DROVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the full sessions snapshot {"sessions":[...]} after every change of the session
   table, on the thread that made the change (a hub worker, or the caller of
   vireo_drover_clear_ask_user_question); calls may overlap. The text is valid only until
   the callback returns. Resolving from the callback is safe on any thread: no resolve waits
   for a held request. At most 256 sessions are kept: past that, the one changed least
   recently that shows no held request goes. A text longer than its budget is cut and ends
   in U+2026 (an ellipsis). */
typedef void (*vireo_drover_sessions_callback)(const char* snapshot_json);

/* Starts the hub once: socket path (NULL or empty: "/tmp/drover-<uid>.sock"), TCP port on
   127.0.0.1 (0: 17894) and the sessions callback (NULL: none). 0 started (a later call
   changes nothing and returns 0), -1 the runtime could not be built, -2 the server could
   not start (nothing is kept; the call may be repeated). There is no stop. */
int32_t vireo_drover_start_hook_server(const char* socket_path, uint16_t tcp_port,
                                       vireo_drover_sessions_callback callback);

/* Answers a held request with a JSON text (NULL or not JSON: null). 0 delivered, -1 not
   started, -2 key NULL or not UTF-8, -3 nothing held under the key. */
int32_t vireo_drover_resolve_question(const char* session_id, const char* answer_json);
int32_t vireo_drover_resolve_permission(const char* key, const char* decision_json);
int32_t vireo_drover_resolve_plan(const char* session_id, const char* decision_json);

/* Clears a session's question flag; the callback runs before this returns. 0 done (also
   for an unknown id), -1 not started, -2 id NULL or not UTF-8. */
int32_t vireo_drover_clear_ask_user_question(const char* session_id);

/* The current snapshot ({"sessions":[]} before the start) as a new string; never NULL.
   Release it with vireo_drover_free_string. */
char* vireo_drover_snapshot_sessions(void);
void vireo_drover_free_string(char* text);

/* Writes or removes the hub's hook entries in an agent's configuration; needs no start.
   0 done, -1 id NULL or not UTF-8, -2 failed, -3 unknown agent id. */
int32_t vireo_drover_install_hooks(const char* agent_id);
int32_t vireo_drover_uninstall_hooks(const char* agent_id);

/* Brings the terminal of an agent to the front, from a JSON focus request. -1 NULL or not
   UTF-8, -2 not a valid request, 0 focused, 1 not found, 2 focusing failed. Runs on the
   calling thread and may take as long as the terminal tools it runs. */
int32_t vireo_drover_jump_session(const char* request_json);

#ifdef __cplusplus
}
#endif

#endif
