// SOAP control: routing a complete POST to its action, reading and checking
// the action's arguments, the table through which the content logic answers,
// and the writers for complete answers, streamed answers and UPnP errors.
// Dispatch and the handlers run on the chain thread (asserted in debug
// builds); the writers use only the session's operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/async_socket.h"

struct QeshWebSession;
struct QeshPacket;

extern const char kMediaServerConnectionManagerType[];  // "...:ConnectionManager:1"
extern const char kMediaServerContentDirectoryType[];   // "...:ContentDirectory:1"

// The handlers the content logic registers. Text arguments are
// zero-terminated, XML-unescaped and valid only during the call. Every
// handler answers exactly once, with the writers below.
struct MediaServer_ActionHandlerTable {
  void (*ConnectionManager_GetCurrentConnectionIDs)(QeshWebSession* session) = nullptr;
  void (*ConnectionManager_GetCurrentConnectionInfo)(QeshWebSession* session,
                                                     int32_t connection_id) = nullptr;
  void (*ConnectionManager_GetProtocolInfo)(QeshWebSession* session) = nullptr;
  void (*ContentDirectory_Browse)(QeshWebSession* session, char* object_id, char* browse_flag,
                                  char* filter, uint32_t starting_index, uint32_t requested_count,
                                  char* sort_criteria) = nullptr;
  void (*ContentDirectory_Search)(QeshWebSession* session, char* container_id,
                                  char* search_criteria, char* filter, uint32_t starting_index,
                                  uint32_t requested_count, char* sort_criteria) = nullptr;
  void (*ContentDirectory_CreateObject)(QeshWebSession* session, char* container_id,
                                        char* elements) = nullptr;
  void (*ContentDirectory_DestroyObject)(QeshWebSession* session, char* object_id) = nullptr;
  void (*ContentDirectory_GetSystemUpdateID)(QeshWebSession* session) = nullptr;
  void (*ContentDirectory_GetSortCapabilities)(QeshWebSession* session) = nullptr;
  void (*ContentDirectory_GetSearchCapabilities)(QeshWebSession* session) = nullptr;
};

// The process-wide table (one stack per process). Fill it before the chain
// runs; an empty entry answers 501 "No Function Handler".
extern MediaServer_ActionHandlerTable MediaServer_ActionHandlers;

// Routes a POST whose body is complete: 0 when it was taken (an answer or an
// error is under way), 1 when the path or the action is unknown (the caller
// answers 401 "Invalid Action").
int MediaServer_DispatchControl(QeshWebSession* session, QeshPacket* head, const char* body,
                                int body_length);

// A complete answer: 200 with the SOAP header text and the envelope.
int MediaServer_Answer(QeshWebSession* session, const char* service_type, const char* action,
                       const char* argument_xml);
// A streamed answer: the envelope's opening, each argument in pieces, then
// the closing that ends the exchange. AnswerBegin on a null session gives 1.
int MediaServer_AnswerBegin(QeshWebSession* session, const char* action,
                            const char* service_type);
int MediaServer_AnswerArgument(QeshWebSession* session, const char* name, const char* value,
                               int count, QeshOwnership ownership, int write_start_tag,
                               int write_end_tag);
int MediaServer_AnswerEnd(QeshWebSession* session, const char* action);
// A UPnP error: "500 Internal" with one Content-Length field, sent raw.
int MediaServer_AnswerError(QeshWebSession* session, int code, const char* description);

// The answers of the small actions (texts are XML-escaped here).
int MediaServer_AnswerGetCurrentConnectionIDs(QeshWebSession* session, const char* ids);
int MediaServer_AnswerGetCurrentConnectionInfo(QeshWebSession* session, int rcs_id,
                                               int av_transport_id, const char* protocol_info,
                                               const char* peer_connection_manager,
                                               int peer_connection_id, const char* direction,
                                               const char* status);
int MediaServer_AnswerGetProtocolInfo(QeshWebSession* session, const char* source,
                                      const char* sink);
int MediaServer_AnswerGetSearchCapabilities(QeshWebSession* session, const char* caps);
int MediaServer_AnswerGetSortCapabilities(QeshWebSession* session, const char* caps);
int MediaServer_AnswerGetSystemUpdateID(QeshWebSession* session, uint32_t id);

// The bytes the writers send, for checking them without a connection.
extern const char kMediaServerSoapHeader[];
std::string MediaServer_AnswerEnvelope(const char* action, const char* service_type,
                                       const char* argument_xml);
std::string MediaServer_ErrorResponseText(int code, const char* description);
