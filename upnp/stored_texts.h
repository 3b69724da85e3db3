// The description texts the device serves, kept compressed (see
// upnp/compression.h) and decompressed at every request, and the service
// records that say how the ConnectionManager description is assembled from
// its pieces.
#pragma once

// One stored text: compressed bytes and the length they decode to.
struct MediaServer_StoredText {
  const unsigned char* data;
  int compressed_length;
  int plain_length;
};

// A piece of a decompressed list: its offset and length.
struct MediaServer_Piece {
  int offset;
  int length;
};

constexpr int kMediaServerMaxAllowedValues = 6;

// One state variable of a service description. Entries without allowed
// values use only `opening` and `closing`.
struct MediaServer_StateVariableEntry {
  const char* name;
  MediaServer_Piece opening;       // <stateVariable ...><name/><dataType/>
  MediaServer_Piece list_opening;  // <allowedValueList>
  MediaServer_Piece list_closing;  // </allowedValueList>
  const char* allowed_values[kMediaServerMaxAllowedValues];  // null when absent
  MediaServer_Piece closing;       // </stateVariable>
};

// One service: its description pieces and its <service> element for the
// device description. A record whose description is stored whole has no
// action or state-variable list texts (their data pointers are null).
struct MediaServer_ServiceRecord {
  const MediaServer_Piece* actions;
  int action_count;
  const MediaServer_StateVariableEntry* state_variables;
  int state_variable_count;
  MediaServer_StoredText action_list;
  MediaServer_StoredText state_variable_list;
  MediaServer_StoredText service_element;
};

extern const MediaServer_StoredText kMediaServerDeviceTemplate;
extern const MediaServer_StoredText kMediaServerContentDirectoryScpdResponse;
extern const MediaServer_ServiceRecord kMediaServerConnectionManagerRecord;
extern const MediaServer_ServiceRecord kMediaServerContentDirectoryRecord;

// The allowed values of a service's state variable, or null when the service
// has no such variable; the array has kMediaServerMaxAllowedValues entries.
const char* const* MediaServer_AllowedValues(const MediaServer_ServiceRecord& service,
                                             const char* variable_name);

// Decompresses a stored text into a new malloc'ed, zero-terminated buffer;
// null when the stored bytes are damaged.
char* MediaServer_Decompress(const MediaServer_StoredText& text);
