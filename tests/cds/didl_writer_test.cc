/*
 * Checks how media objects are written as DIDL-Lite that is then XML-escaped a second time, so
 * every markup character in the expected text appears as an entity. The helpers build a
 * storage-folder container and an audio item with two resources, then pass them through Write,
 * which parses a filter string and calls the writer. Separate tests cover each filter token, the
 * attributes of resources and class lists, the refusal of bad class values with a reason code, and
 * the capability text and fixed header sizes. On success the writer's reason output holds the
 * length of the text it returned.
 */
#include "cds/cds_didl_writer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// Container with one create class for each of four media classes, all marked include-derived, so
// the "*" view writes four upnp:createClass lines in insertion order.
CdsMediaObjectPtr MakeAudioContainer() {
  CdsMediaObjectPtr o(CdsMediaObject_New());
  o->id = "1";
  o->parent_id = "0";
  o->title = "audio";
  o->media_class = kCdsClassStorageFolder;
  o->dlna_managed = 3;
  for (CdsMediaClass c : {kCdsClassAudioItem, kCdsClassImageItem, kCdsClassVideoItem,
                          kCdsClassContainer}) {
    o->create_classes.push_back({true, c});
  }
  return o;
}

// Builds a time_t from local calendar fields, so the item's date prints back as the same
// wall-clock time in any time zone.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  // struct tm counts years from 1900 and months from zero, so 2012-05 is stored as 112 and 4.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative tm_isdst asks mktime to work out daylight saving itself, so a summer date is not
  // shifted by an hour.
  t.tm_isdst = -1;
  return mktime(&t);
}

// Audio item whose texts include an ampersand and several empty strings, with a main file and a
// 120x120 thumbnail appended in that order, which is the order the res elements are written.
CdsMediaObjectPtr MakeMp3Item() {
  CdsMediaObjectPtr o(CdsMediaObject_New());
  o->id = "12";
  o->parent_id = "1";
  o->title = "Blue & Green";
  o->creator = "";
  o->genre = "Jazz";
  o->album = "";
  o->artist = "Ann";
  o->actor = "";
  o->author = "";
  o->media_class = kCdsClassAudioItem;
  o->dlna_managed = 4;
  o->date = LocalTime(2012, 5, 1, 10, 20, 30);
  CdsMediaResource file = CdsMediaResource_New();
  file.url = "http://192.168.0.10:50123/content/12/12.mp3";
  file.protocol_info =
      "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
      "01700000000000000000000000000000";
  file.size = 4000000;
  // 215 seconds is written as 0:03:35.000, since 3 * 60 + 35 = 215.
  file.duration = 215;
  file.resolution_x = 0;
  file.resolution_y = 0;
  CdsMediaObject_AppendResource(o.get(), file);
  CdsMediaResource thumb = CdsMediaResource_New();
  thumb.url = "http://192.168.0.10:50123/content/12/12_TN.jpg";
  thumb.protocol_info =
      "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
      "00F00000000000000000000000000000";
  thumb.size = 5000;
  thumb.duration = 0;
  thumb.resolution_x = 120;
  thumb.resolution_y = 120;
  CdsMediaObject_AppendResource(o.get(), thumb);
  return o;
}

// On success the writer reports the text length through reason, and on failure it reports a code.
// The empty string returned after a failure makes the caller's comparison fail as well.
std::string Write(const CdsMediaObject* o, const char* filter) {
  int reason = 0;
  std::optional<std::string> text =
      CdsToDidl_GetmediaObjectDidlEscaped(o, CdsFilter_Parse(filter), &reason);
  EXPECT_TRUE(text.has_value()) << "reason " << reason;
  if (!text) return {};
  EXPECT_EQ(reason, static_cast<int>(text->size()));
  return *text;
}

TEST(DidlWriterTest, WorkedExampleContainerWithEveryProperty) {
  CdsMediaObjectPtr o = MakeAudioContainer();
  // The "*" filter adds searchable, childCount and dlnaManaged to the container's opening tag, and
  // adds the create-class list after the class.
  EXPECT_EQ(Write(o.get(), "*"),
            "\r\n&lt;container id=&quot;1&quot; parentID=&quot;0&quot; restricted=&quot;0&quot; "
            "searchable=&quot;0&quot; childCount=&quot;0&quot; dlna:dlnaManaged=&quot;3&quot;&gt;"
            "\r\n&lt;dc:title&gt;audio&lt;/dc:title&gt;"
            "\r\n&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;"
            "\r\n&lt;upnp:createClass includeDerived=&quot;1&quot;&gt;object.item.audioItem&lt;/"
            "upnp:createClass&gt;"
            "\r\n&lt;upnp:createClass includeDerived=&quot;1&quot;&gt;object.item.imageItem&lt;/"
            "upnp:createClass&gt;"
            "\r\n&lt;upnp:createClass includeDerived=&quot;1&quot;&gt;object.item.videoItem&lt;/"
            "upnp:createClass&gt;"
            "\r\n&lt;upnp:createClass includeDerived=&quot;1&quot;&gt;object.container&lt;/"
            "upnp:createClass&gt;"
            "\r\n&lt;/container&gt;");
}

TEST(DidlWriterTest, WorkedExampleItemWithEveryProperty) {
  CdsMediaObjectPtr o = MakeMp3Item();
  // The title's ampersand becomes &amp; in the XML and then &amp;amp; after the second escaping.
  // The date comes from the item's time_t as local time.
  EXPECT_EQ(
      Write(o.get(), "*"),
      "\r\n&lt;item id=&quot;12&quot; parentID=&quot;1&quot; restricted=&quot;0&quot; "
      "dlna:dlnaManaged=&quot;4&quot;&gt;"
      "\r\n&lt;dc:title&gt;Blue &amp;amp; Green&lt;/dc:title&gt;"
      "\r\n&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;"
      "\r\n&lt;dc:creator&gt;&lt;/dc:creator&gt;"
      "\r\n&lt;upnp:genre&gt;Jazz&lt;/upnp:genre&gt;"
      "\r\n&lt;upnp:album&gt;&lt;/upnp:album&gt;"
      "\r\n&lt;upnp:artist&gt;Ann&lt;/upnp:artist&gt;"
      "\r\n&lt;upnp:actor&gt;&lt;/upnp:actor&gt;"
      "\r\n&lt;upnp:author&gt;&lt;/upnp:author&gt;"
      "\r\n&lt;dc:date&gt;2012-05-01T10:20:30&lt;/dc:date&gt;"
      "\r\n&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"
      "DLNA.ORG_FLAGS=01700000000000000000000000000000&quot; duration=&quot;0:03:35.000&quot; "
      "resolution=&quot;0x0&quot; size=&quot;4000000&quot; dlna:resumeUpload=&quot;0&quot;&gt;"
      "http://192.168.0.10:50123/content/12/12.mp3&lt;/res&gt;"
      "\r\n&lt;res protocolInfo=&quot;http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;"
      "DLNA.ORG_FLAGS=00F00000000000000000000000000000&quot; duration=&quot;0:00:00.000&quot; "
      "resolution=&quot;120x120&quot; size=&quot;5000&quot; dlna:resumeUpload=&quot;0&quot;&gt;"
      "http://192.168.0.10:50123/content/12/12_TN.jpg&lt;/res&gt;"
      "\r\n&lt;/item&gt;");
}

// A filter of "" and a null filter both parse to 0. Title and class are still written, and so are
// genre, album, artist, actor and author even when empty, while creator, date, res and the extra
// container attributes are left out.
TEST(DidlWriterTest, EmptyFilterLeavesOutEveryOptionalProperty) {
  CdsMediaObjectPtr container = MakeAudioContainer();
  EXPECT_EQ(Write(container.get(), ""),
            "\r\n&lt;container id=&quot;1&quot; parentID=&quot;0&quot; restricted=&quot;0&quot;&gt;"
            "\r\n&lt;dc:title&gt;audio&lt;/dc:title&gt;"
            "\r\n&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;"
            "\r\n&lt;/container&gt;");
  CdsMediaObjectPtr item = MakeMp3Item();
  EXPECT_EQ(Write(item.get(), nullptr),
            "\r\n&lt;item id=&quot;12&quot; parentID=&quot;1&quot; restricted=&quot;0&quot;&gt;"
            "\r\n&lt;dc:title&gt;Blue &amp;amp; Green&lt;/dc:title&gt;"
            "\r\n&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;"
            "\r\n&lt;upnp:genre&gt;Jazz&lt;/upnp:genre&gt;"
            "\r\n&lt;upnp:album&gt;&lt;/upnp:album&gt;"
            "\r\n&lt;upnp:artist&gt;Ann&lt;/upnp:artist&gt;"
            "\r\n&lt;upnp:actor&gt;&lt;/upnp:actor&gt;"
            "\r\n&lt;upnp:author&gt;&lt;/upnp:author&gt;"
            "\r\n&lt;/item&gt;");
}

// The id attribute and the title element both go through the escaping twice. The trailing
// non-ASCII bytes are expected unchanged.
TEST(DidlWriterTest, TextValuesAreEscapedTwice) {
  CdsMediaObjectPtr o = MakeMp3Item();
  o->title = "a&b<c>d\"e'f \xC3\xA9";
  o->id = "x\"y";
  std::string text = Write(o.get(), "");
  // The quote inside the id becomes &quot; once and &amp;quot; after the second escaping.
  EXPECT_NE(text.find(" id=&quot;x&amp;quot;y&quot;"), std::string::npos);
  EXPECT_NE(text.find("&lt;dc:title&gt;a&amp;amp;b&amp;lt;c&amp;gt;d&amp;quot;e&amp;apos;f "
                      "\xC3\xA9&lt;/dc:title&gt;"),
            std::string::npos);
}

// Stored texts holding bytes that XML cannot carry must still produce writable output.
TEST(DidlWriterTest, TextsXmlCannotCarryAreSentAsTextItCan) {
  CdsMediaObjectPtr o = MakeMp3Item();
  // The invalid byte is expected as one replacement sequence, the '<' is escaped twice, and the
  // other bytes are expected to disappear.
  o->title = "bad\xFF\x01<\x1F\xEF\xBF\xBF";  // rows of an older build may hold anything
  // 100,000 control bytes before "Ann" are expected to leave only "Ann" in the artist element.
  o->artist = std::string(100000, '\x02') + "Ann";
  std::string text = Write(o.get(), "");
  EXPECT_NE(text.find("&lt;dc:title&gt;bad\xEF\xBF\xBD&amp;lt;&lt;/dc:title&gt;"),
            std::string::npos);
  EXPECT_NE(text.find("&lt;upnp:artist&gt;Ann&lt;/upnp:artist&gt;"), std::string::npos);
}

// Matching ignores case and surrounding spaces, and a token followed by extra letters still
// counts, as "RES@SIZEXYZ" shows. Title and artist give no bits because they are always written. A
// prefix such as "re" matches nothing.
TEST(DidlWriterTest, FilterParsing) {
  struct Case {
    const char* filter;
    CdsFilter expected;
  } cases[] = {
      {"", 0},
      {"*", kCdsFilterAll},
      {"res@size", kCdsFilterRes | kCdsFilterResSize},
      {"RES@SIZEXYZ", kCdsFilterRes | kCdsFilterResSize},
      {" dc:creator , res ", kCdsFilterCreator | kCdsFilterRes},
      {"dc:title,upnp:artist", 0},
      {"ALLIP", 0},
      {"container@childCount,@searchable", kCdsFilterChildCount | kCdsFilterSearchable},
      {"@dlna:dlnaManaged,upnp:createClass,upnp:searchClass",
       kCdsFilterDlnaManaged | kCdsFilterCreateClass | kCdsFilterSearchClass},
      {"res@dlna:resumeUpload", kCdsFilterRes | kCdsFilterResResumeUpload},
      // After an unknown token everything up to the next comma is skipped.
      {"xres,dc:date", kCdsFilterDate},
      {"re", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CdsFilter_Parse(c.filter), c.expected) << c.filter;
  }
  // A null filter gives no bits, the same as an empty one.
  EXPECT_EQ(CdsFilter_Parse(nullptr), 0u);
  // "*" includes at least one DLNA bit, while res@size and dc:creator include none.
  EXPECT_TRUE(CdsFilter_HasDlna(CdsFilter_Parse("*")));
  EXPECT_FALSE(CdsFilter_HasDlna(CdsFilter_Parse("res@size,dc:creator")));
}

// Only the file resource is kept, and each res attribute appears only when its filter bit is set.
TEST(DidlWriterTest, ResourceAttributesFollowTheFilter) {
  CdsMediaObjectPtr o = MakeMp3Item();
  o->resources.resize(1);
  // A bitrate of 128000 is expected as 16000, which is 128000 / 8.
  o->resources[0].bitrate = 128000;
  // 36000 seconds is 10 hours, written as 10:00:00.000.
  o->resources[0].duration = 36000;
  std::string text = Write(o.get(), "res@size");
  EXPECT_NE(text.find("&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"
                      "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000&quot; "
                      "size=&quot;4000000&quot;&gt;http"),
            std::string::npos)
      << text;
  text = Write(o.get(), "res@bitrate,res@duration");
  EXPECT_NE(text.find(" bitrate=&quot;16000&quot; duration=&quot;10:00:00.000&quot;&gt;"),
            std::string::npos)
      << text;

  // A fresh resource writes only dlna:resumeUpload among the numbers.
  o->resources[0] = CdsMediaResource_New();
  // The res element itself is still written for a fresh resource, with an empty protocolInfo and
  // an empty URL.
  text = Write(o.get(), "*");
  EXPECT_NE(text.find("&lt;res protocolInfo=&quot;&quot; dlna:resumeUpload=&quot;0&quot;&gt;"
                      "&lt;/res&gt;"),
            std::string::npos)
      << text;
}

// dlnaManaged is written in hexadecimal, so 26 appears as "1a". A class entry with include-derived
// false is written with includeDerived="0".
TEST(DidlWriterTest, ClassListsAndDlnaManagedFollowTheFilter) {
  CdsMediaObjectPtr o = MakeAudioContainer();
  o->search_classes.push_back({false, kCdsClassVideoItem});
  o->dlna_managed = 26;
  std::string text = Write(o.get(), "upnp:searchClass,@dlna:dlnaManaged");
  EXPECT_NE(text.find(" dlna:dlnaManaged=&quot;1a&quot;"), std::string::npos);
  EXPECT_NE(text.find("\r\n&lt;upnp:searchClass includeDerived=&quot;0&quot;&gt;"
                      "object.item.videoItem&lt;/upnp:searchClass&gt;"),
            std::string::npos);
  // Asking for searchClass alone leaves out the create-class list, even though the container has
  // one.
  EXPECT_EQ(text.find("createClass"), std::string::npos);
  text = Write(o.get(), "upnp:createClass");
  EXPECT_EQ(text.find("searchClass"), std::string::npos);
  EXPECT_NE(text.find("createClass"), std::string::npos);
}

// Each bad class value yields its own reason code, whether it sits in the object's class or in a
// create-class entry. The writer then returns no text.
TEST(DidlWriterTest, InvalidClassesAreRejectedWithTheirReason) {
  struct Case {
    CdsMediaClass object_class;
    CdsMediaClass create_class;
    int reason;
  } cases[] = {
      {0, kCdsClassItem, kCdsDidlNoClass},
      {0xC000, kCdsClassItem, kCdsDidlBadMajorClass},
      {0x7400, kCdsClassItem, kCdsDidlBadClass},
      {0x4340, kCdsClassItem, kCdsDidlBadSubClass},
      {0x4001, kCdsClassItem, kCdsDidlBadFurtherLevel},
      {kCdsClassStorageFolder, 0xC000, kCdsDidlBadMajorClass},
      {kCdsClassStorageFolder, 0xB400, kCdsDidlBadClass},
  };
  for (const Case& c : cases) {
    CdsMediaObjectPtr o = MakeAudioContainer();
    o->media_class = c.object_class;
    o->create_classes.push_back({true, c.create_class});
    int reason = 0;
    // kCdsFilterAll makes the writer emit the create-class list, so a bad value there is checked
    // too.
    EXPECT_FALSE(CdsToDidl_GetmediaObjectDidlEscaped(o.get(), kCdsFilterAll, &reason));
    EXPECT_EQ(reason, c.reason) << std::hex << c.object_class;
  }
  // A bad create-class entry only matters when the list is written.
  CdsMediaObjectPtr o = MakeAudioContainer();
  o->create_classes.push_back({true, 0xC000});
  int reason = 0;
  // With filter 0 the create-class list is not written, so its bad entry is never checked and the
  // call succeeds.
  EXPECT_TRUE(CdsToDidl_GetmediaObjectDidlEscaped(o.get(), 0, &reason));
}

// The elements only the full views set: after the audio elements the track
// number and the album art with its profile, the date as given, and the
// captions after the res elements; whatever the filter asks.
TEST(DidlWriterTest, FullViewElements) {
  CdsMediaObjectPtr o(CdsMediaObject_New());
  o->id = "9";
  o->parent_id = "2";
  o->title = "Film";
  o->media_class = kCdsClassVideoItem;
  o->original_track_number = 3;
  o->album_art_uri = "http://h/a?x=1&y=2";
  o->album_art_profile = "JPEG_TN";
  o->date_text = "2019-05-01";
  CdsMediaResource r = CdsMediaResource_New();
  r.protocol_info = "http-get:*:video/mp4:*";
  r.url = "http://h/9.mp4";
  CdsMediaObject_AppendResource(o.get(), r);
  // A caption is written after the res elements as a sec:CaptionInfoEx element, with its type as
  // an attribute.
  o->captions.push_back({"http://h/9_1.srt", "srt"});
  int reason = 0;
  std::optional<std::string> didl =
      CdsToDidl_GetmediaObjectDidlEscaped(o.get(), kCdsFilterDate | kCdsFilterRes, &reason);
  ASSERT_TRUE(didl);
  EXPECT_EQ(*didl,
            "\r\n&lt;item id=&quot;9&quot; parentID=&quot;2&quot; restricted=&quot;0&quot;&gt;"
            "\r\n&lt;dc:title&gt;Film&lt;/dc:title&gt;"
            "\r\n&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;"
            "\r\n&lt;upnp:originalTrackNumber&gt;3&lt;/upnp:originalTrackNumber&gt;"
            "\r\n&lt;upnp:albumArtURI dlna:profileID=&quot;JPEG_TN&quot;&gt;http://h/a?x=1&amp;amp;y=2"
            "&lt;/upnp:albumArtURI&gt;"
            "\r\n&lt;dc:date&gt;2019-05-01&lt;/dc:date&gt;"
            "\r\n&lt;res protocolInfo=&quot;http-get:*:video/mp4:*&quot;&gt;http://h/9.mp4&lt;/res&gt;"
            "\r\n&lt;sec:CaptionInfoEx sec:type=&quot;srt&quot;&gt;http://h/9_1.srt"
            "&lt;/sec:CaptionInfoEx&gt;"
            "\r\n&lt;/item&gt;");
  // A successful call reports the text length through reason here as well.
  EXPECT_EQ(reason, static_cast<int>(didl->size()));
}

TEST(DidlWriterTest, CapabilityText) {
  // No bits give an empty capability text.
  EXPECT_EQ(CdsCapabilities_ToText(0), "");
  // dc:title is put first, then each requested capability follows in this order.
  EXPECT_EQ(CdsCapabilities_ToText(kCdsFilterCreator | kCdsFilterResSize),
            "dc:title,dc:creator,res@size");
  // Date and TakeOut are not listed as capabilities, and with nothing else requested even dc:title
  // is left out.
  EXPECT_EQ(CdsCapabilities_ToText(kCdsFilterDate | kCdsFilterTakeOut), "");
}

TEST(DidlWriterTest, HeaderLengths) {
  // Pins the byte lengths of the header, the DLNA header and the footer, so any change to their
  // text makes this test fail.
  EXPECT_EQ(kCdsDidlHeader.size(), 197u);
  EXPECT_EQ(kCdsDidlHeaderDlna.size(), 255u);
  EXPECT_EQ(kCdsDidlFooter.size(), 20u);
}

}  // namespace
