/*
 * Holds the table of properties a Search or a SortCriteria may name, and looks entries up by name.
 * Each entry pairs a name with its kind, its SQL expression over o and f, its ItemTexts column,
 * its sort key column, and whether searching and sorting may use it. The two capability lists are
 * written out as literals and are not built from the table, so a property added to the table or
 * changed in searchable or sortable also needs its name changed in the matching literal.
 */
#include "cds/cds_properties.h"

namespace {

// The same formulas fill the trigram index and the sort keys
// (library/media_database.cc).
const CdsProperty kProperties[] = {
    // Sorted in natural order ("Track 2" before "Track 10").
    {"dc:title", CdsPropertyKind::kText, "COALESCE(NULLIF(f.Title, ''), o.Title, '')", "Title",
     "k.Title", true, true},
    {"dc:creator", CdsPropertyKind::kText,
     "(CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Creator, '') "
     "ELSE COALESCE(NULLIF(f.Artist, ''), f.AlbumArtist, '') END)",
     "Creator", nullptr, true, true},
    {"upnp:artist", CdsPropertyKind::kText,
     "(CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Artist, '') ELSE COALESCE(f.Artist, '') END)",
     "Artist", nullptr, true, true},
    {"upnp:album", CdsPropertyKind::kText,
     "(CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Album, '') ELSE COALESCE(f.Album, '') END)",
     "Album", nullptr, true, true},
    {"upnp:genre", CdsPropertyKind::kText,
     "(CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Genre, '') ELSE COALESCE(f.Genre, '') END)",
     "Genre", nullptr, true, true},
    // A tag's year or month stands for its first day, as dc:date shows it.
    {"dc:date", CdsPropertyKind::kText,
     "(CASE length(COALESCE(f.Date, '')) WHEN 4 THEN f.Date || '-01-01' "
     "WHEN 7 THEN f.Date || '-01' ELSE COALESCE(f.Date, '') END)",
     nullptr, "k.Date", true, true},
    {"upnp:class", CdsPropertyKind::kClass,
     "(CASE WHEN o.Type = 'container' THEN 'object.container.storageFolder' "
     "WHEN COALESCE(f.UPnPClass, '') <> '' THEN f.UPnPClass ELSE COALESCE(o.UPnPClass, '') END)",
     nullptr, nullptr, true, true},
        // Unknown numbers are stored as empty texts.
    {"upnp:originalTrackNumber", CdsPropertyKind::kNumber, "NULLIF(f.TrackNumber, '')", nullptr,
     "k.Track", true, true},
    {"@id", CdsPropertyKind::kText, "CAST(o.ObjectID AS TEXT)", nullptr, nullptr, true, false},
    {"@parentID", CdsPropertyKind::kText, "COALESCE(o.ParentID, '')", nullptr, nullptr, true, false},
    {"@refID", CdsPropertyKind::kAbsent, nullptr, nullptr, nullptr, true, false},
    // The first resource is the file itself (the thumbnail comes after it).
    {"res@size", CdsPropertyKind::kNumber,
     "(SELECT CAST(NULLIF(r.Size, '') AS INTEGER) FROM ResInfo AS r "
     "WHERE r.ParentID = o.ObjectID ORDER BY r.rowid LIMIT 1)",
     nullptr, nullptr, true, true},
    {"res@duration", CdsPropertyKind::kDuration, "NULLIF(f.DurationMs, '')", nullptr, nullptr, true,
     true},
};

}  // namespace

// Scans the table in order and returns the entry whose name equals name byte for byte, so
// "DC:Title" finds nothing; the pointer stays valid for the program's life because the table is
// static.
const CdsProperty* CdsProperty_Find(std::string_view name) {
  for (const CdsProperty& property : kProperties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

// Names the thirteen entries of kProperties, each of which has searchable set.
const char* CdsProperty_SearchCapabilities() {
  return "dc:title,dc:creator,dc:date,upnp:artist,upnp:album,upnp:genre,upnp:class,"
         "upnp:originalTrackNumber,@id,@parentID,@refID,res@size,res@duration";
}

// Names the ten entries with sortable set; @id, @parentID and @refID are the three left out.
const char* CdsProperty_SortCapabilities() {
  return "dc:title,dc:date,dc:creator,upnp:artist,upnp:album,upnp:genre,"
         "upnp:originalTrackNumber,upnp:class,res@size,res@duration";
}
