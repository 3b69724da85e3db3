// The "content" virtual directory of the media-server logic: the prefix
// handler that finds the file behind a resource path in the media library,
// chooses the transfer modes and the DLNA features its kind allows, and hands
// the request to the media transfer (cds/cds_media_transfer.h). Requests it
// will not serve are left unanswered and their connection closed after 3
// seconds.
#pragma once

struct QeshPacket;
struct QeshWebSession;

// The "content" prefix handler (see QeshWebServer_AddPrefixHandler); `user`
// is the MediaServerLogic. Chain thread only (asserted in debug builds).
void MSL_HandleContentRequest(QeshWebSession* session, QeshPacket* head, char* buffer, int* begin,
                              int end, int done, void* user);
