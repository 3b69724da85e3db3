/*
 * Builds the bytes of the description answers from the stored compressed texts. The device
 * description decompresses its template and turns the model-URL placeholder into one more %s mark.
 * It then fills the marks in document order with the device record's texts escaped for XML, cuts
 * the template's tail and appends the service list as separate pieces. The ConnectionManager
 * description is assembled from offsets into its decompressed action and state-variable lists, and
 * the ContentDirectory answer is the stored response unchanged. Each builder returns an empty
 * result when a stored text fails to decode.
 */
#include "upnp/descriptions.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/text_utils.h"
#include "runtime/utf16.h"
#include "upnp/device_info.h"

const char kMediaServerDescriptionHeader[] =
    "\r\nCONTENT-TYPE:  text/xml; charset=\"utf-8\"\r\n"
    "Server: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777";

namespace {

// Lets unique_ptr release the buffers the decompressor allocates with malloc, so every early
// return frees them.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// The template's placeholder for modelURL, which is a URL element there.
constexpr char kModelUrlPlaceholder[] = "http://255.255.255.255:255/";
// The template ends with "   </device>\r\n</root>"; the service list goes
// in its place, after the two spaces that remain of the indent.
constexpr size_t kTemplateTailCut = 19;

// Escaped, and well-formed UTF-8 without the characters XML forbids: a
// name from the settings file or the control channel may hold anything.
std::string XmlEscaped(const std::string& raw) {
  // ToXmlText makes the text well-formed first. The buffer gets one extra byte for the escaper's
  // terminating zero, and QeshXmlEscape's return is then taken as the escaped length.
  const std::string text = ToXmlText(raw);
  std::string out(static_cast<size_t>(QeshXmlEscapeLength(text.c_str())) + 1, '\0');
  int written = QeshXmlEscape(out.data(), text.c_str());
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string Piece(const char* list, const MediaServer_Piece& piece) {
  // The offset and length index into the decompressed list that holds every piece of the service
  // description.
  return std::string(list + piece.offset, static_cast<size_t>(piece.length));
}

}  // namespace

std::vector<std::string> MediaServer_DeviceDescriptionPieces() {
  const MediaServer_DeviceInfo* info = MediaServer_GetDeviceInfo();
  MallocText raw(MediaServer_Decompress(info->device_description));
  const MediaServer_ServiceRecord* cm = info->connection_manager;
  const MediaServer_ServiceRecord* cd = info->content_directory;
  MallocText cm_element(MediaServer_Decompress(cm->service_element));
  MallocText cd_element(MediaServer_Decompress(cd->service_element));
  // All three texts are decompressed before the check, and MallocText frees any that succeeded
  // when this return is taken.
  if (!raw || !cm_element || !cd_element) return {};

  std::string text(raw.get(), static_cast<size_t>(info->device_description.plain_length));
  size_t url = text.find(kModelUrlPlaceholder);
  // Turning the placeholder into a mark lets the loop below fill the model URL like every other
  // text.
  if (url != std::string::npos) text.replace(url, sizeof(kModelUrlPlaceholder) - 1, "%s");

  // Every text goes in escaped: a name such as "Tom & Jerry" would otherwise
  // make the document unreadable for every control point.
  std::string friendly_name;
  {
    // Only friendly_name may change while the server runs, so it alone is copied under the lock.
    // The other texts are read directly.
    std::lock_guard<QeshMutex> guard(MediaServer_Lock());
    friendly_name = info->friendly_name;
  }
  const std::string values[] = {friendly_name,
                                info->manufacturer.value_or(""),
                                info->manufacturer_url.value_or(""),
                                info->model_description.value_or(""),
                                info->model_name.value_or(""),
                                info->model_number.value_or(""),
                                info->model_url.value_or(""),
                                info->serial_number,
                                info->udn};
  std::string filled;
  filled.reserve(text.size() + 256);
  size_t from = 0;
  // Values go to marks in order. A template with fewer marks leaves the remaining values out, and
  // one with more marks keeps the extra marks as they stand in the appended remainder.
  for (const std::string& value : values) {
    size_t mark = text.find("%s", from);
    if (mark == std::string::npos) break;
    filled.append(text, from, mark - from);
    filled += XmlEscaped(value);
    from = mark + 2;
  }
  filled.append(text, from, std::string::npos);
  // The size check keeps a short template from underflowing the resize.
  if (filled.size() >= kTemplateTailCut) filled.resize(filled.size() - kTemplateTailCut);

  std::vector<std::string> pieces;
  pieces.push_back(std::move(filled));
  pieces.emplace_back("<serviceList>");
  // The stored plain length gives each element's size, so the pieces carry exactly the decoded
  // bytes.
  pieces.emplace_back(cm_element.get(), static_cast<size_t>(cm->service_element.plain_length));
  pieces.emplace_back(cd_element.get(), static_cast<size_t>(cd->service_element.plain_length));
  pieces.emplace_back("</serviceList>");
  pieces.emplace_back("</device>");
  pieces.emplace_back("</root>");
  return pieces;
}

std::vector<std::string> MediaServer_ConnectionManagerScpdPieces() {
  const MediaServer_ServiceRecord* cm = MediaServer_GetDeviceInfo()->connection_manager;
  MallocText actions(MediaServer_Decompress(cm->action_list));
  MallocText variables(MediaServer_Decompress(cm->state_variable_list));
  if (!actions || !variables) return {};

  std::vector<std::string> pieces;
  pieces.emplace_back(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><scpd "
      "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</"
      "minor></specVersion><actionList>");
  for (int i = 0; i < cm->action_count; ++i) pieces.push_back(Piece(actions.get(), cm->actions[i]));
  pieces.emplace_back("</actionList><serviceStateTable>");
  for (int i = 0; i < cm->state_variable_count; ++i) {
    const MediaServer_StateVariableEntry& entry = cm->state_variables[i];
    pieces.push_back(Piece(variables.get(), entry.opening));
    // The allowed-value list opening and closing pieces are sent only when the first allowed value
    // is present. Null entries later in the array are skipped.
    if (entry.allowed_values[0] != nullptr) {
      pieces.push_back(Piece(variables.get(), entry.list_opening));
      for (const char* value : entry.allowed_values) {
        if (value == nullptr) continue;
        pieces.push_back(std::string("<allowedValue>") + value + "</allowedValue>");
      }
      pieces.push_back(Piece(variables.get(), entry.list_closing));
    }
    pieces.push_back(Piece(variables.get(), entry.closing));
  }
  pieces.emplace_back("</serviceStateTable></scpd>");
  return pieces;
}

std::string MediaServer_ContentDirectoryScpdResponse() {
  const MediaServer_StoredText& stored = kMediaServerContentDirectoryScpdResponse;
  MallocText raw(MediaServer_Decompress(stored));
  if (!raw) return {};
  return std::string(raw.get(), static_cast<size_t>(stored.plain_length));
}
