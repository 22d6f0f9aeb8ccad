/*
 * Builds a whole PST message store on a NodeDatabase. The constructor sets up root, IPM subtree,
 * search root and deleted items folders and a random 16-byte record key. add_folder and
 * add_message then grow the store. Each message becomes a node image holding properties, a
 * recipient table, attachment nodes with their table and nested embedded messages; the image is
 * written at once and gets a row in its folder's contents table. finish must be last: it writes
 * the store node, the named-property map and empty table templates, every folder's nodes, and then
 * the database's B-trees, maps and header.
 */
#include "pst_store.h"

#include <algorithm>
#include <deque>
#include <random>

#include "mapi_properties.h"

namespace qo::converter::pst {
namespace {

constexpr Nid kMessageStore = 0x21, kNameToIdMap = 0x61;
constexpr Nid kHierarchyTemplate = 0x60D, kContentsTemplate = 0x60E, kAssocContentsTemplate = 0x60F,
              kSearchContentsTemplate = 0x610;
constexpr Nid kAttachmentTable = 0x671, kRecipientTable = 0x692;
constexpr Nid kIpmSubtree = make_nid(kNidNormalFolder, 0x401);
constexpr Nid kSearchRoot = make_nid(kNidNormalFolder, 0x402);
constexpr Nid kDeletedItems = make_nid(kNidNormalFolder, 0x403);

// Tags written by the store itself.
constexpr uint32_t kDisplayName = 0x3001001F, kContentCount = 0x36020003,
                   kContentUnread = 0x36030003, kSubfolders = 0x360A000B,
                   kContainerClass = 0x3613001F, kRecordKey = 0x0FF90102,
                   kIpmSubtreeEntryId = 0x35E00102, kWastebasketEntryId = 0x35E30102,
                   kFinderEntryId = 0x35E70102, kValidFolderMask = 0x35DF0003,
                   kStoreSupportMask = 0x340D0003, kPstPassword = 0x67FF0003,
                   kAttachDataObject = 0x3701000D, kMessageSize = 0x0E080003;
constexpr int32_t kValidFolders = 0x01 | 0x08 | 0x80;  // IPM subtree, wastebasket, finder
constexpr int32_t kUnicodeStore = 0x00040000 | 0x00010000 | 0x00000800 | 0x00000001;

const std::vector<uint32_t> kHierarchyColumns = {
    0x0E300003,     0x0E330014,  0x0E340102,      0x0E380003, kDisplayName, kContentCount,
    kContentUnread, kSubfolders, kContainerClass, 0x66350003, 0x66360003};
const std::vector<uint32_t> kContentsColumns = {
    0x00170003,   0x001A001F, 0x00360003, 0x0037001F, 0x00390040, 0x0042001F, 0x0057000B,
    0x0058000B,   0x0070001F, 0x00710102, 0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003,
    kMessageSize, 0x0E170003, 0x0E300003, 0x0E330014, 0x0E340102, 0x0E380003, 0x0E3C0102,
    0x0E3D0102,   0x10970003, 0x30080040, 0x65C60003};
const std::vector<uint32_t> kAssocContentsColumns = {
    0x001A001F, 0x0E070003, 0x0E170003, kDisplayName, 0x0E300003, 0x0E330014, 0x0E340102,
    0x0E380003, 0x0E3C0102, 0x0E3D0102, 0x10970003,   0x7C060003, 0x7C070102, 0x7C080102};
const std::vector<uint32_t> kRecipientColumns = {
    0x0C150003, 0x0E0F000B, 0x0FF90102, 0x0FFE0003, 0x0FFF0102, kDisplayName, 0x3002001F,
    0x3003001F, 0x300B0102, 0x39000003, 0x39050003, 0x3A20001F, 0x3A40000B};
const std::vector<uint32_t> kAttachmentColumns = {0x0E200003, 0x3704001F, 0x37050003, 0x370B0003};

// The named-property map.
constexpr uint32_t kNameBuckets = 251, kFirstGuidIndex = 3, kAccountNameLid = 0x8580;
constexpr std::string_view kCommonPropertySet{
    "\x08\x20\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16};

// A text copied into a contents row keeps at most this many bytes (Outlook's views show 255
// characters).
constexpr size_t kMaxRowValue = 510;

// Example: le_value(5, 4) gives 05 00 00 00.
std::string le_value(uint64_t v, int bytes) {
  LeBytes b;
  b.put(v, bytes);
  return b.take();
}

// Values made while building one object; a deque keeps earlier ones in place.
class Scratch {
 public:
  // The returned view stays valid while the Scratch lives, because the deque never moves earlier
  // strings; values built from it must not outlast it.
  std::string_view keep(std::string s) { return kept_.emplace_back(std::move(s)); }

 private:
  std::deque<std::string> kept_;
};

std::vector<uint32_t> with_tags_of(std::vector<uint32_t> columns,
                                   const std::vector<std::vector<PropValue>>& objects) {
  for (const auto& props : objects)
    for (const auto& p : props)
      if (prop_type(p.tag) != kTypeObject &&
          std::find(columns.begin(), columns.end(), p.tag) == columns.end())
        columns.push_back(p.tag);
  return columns;
}

Result<NodeImage> message_image(const MessageObject& m, SubnodeIds& ids);

Result<std::shared_ptr<NodeImage>> attachment_image(const MessageObject::Attachment& a,
                                                    SubnodeIds& ids) {
  std::vector<PropValue> props = a.properties;
  std::shared_ptr<NodeImage> embedded;
  Nid embedded_nid = 0;
  std::string object;
  if (a.message) {
    auto inner = message_image(*a.message, ids);
    if (!inner) return std::move(inner).take_error();
    embedded = std::make_shared<NodeImage>(std::move(*inner));
    embedded_nid = ids.next(kNidNormalMessage);
    uint64_t size = MessageStore::message_estimate(*a.message);
    object = le_value(embedded_nid, 4) + le_value(std::min<uint64_t>(size, 0xFFFFFFFF), 4);
    props.push_back({kAttachDataObject, object});
  }
  // props is a copy because the object property is appended to it.
  auto image = build_properties(std::move(props), ids);
  if (!image) return std::move(image).take_error();
  auto node = std::make_shared<NodeImage>(std::move(*image));
  if (embedded) node->children.push_back({embedded_nid, std::move(embedded)});
  return node;
}

Result<NodeImage> message_image(const MessageObject& m, SubnodeIds& ids) {
  auto image = build_properties(m.properties, ids);
  if (!image) return image;
  std::vector<TableRow> recipients;
  for (size_t i = 0; i < m.recipients.size(); ++i)
    recipients.push_back({static_cast<uint32_t>(i), m.recipients[i]});
  auto recipient_table =
      build_table(with_tags_of(kRecipientColumns, m.recipients), recipients, ids);
  if (!recipient_table) return std::move(recipient_table).take_error();
  // The recipient table is written even when empty; the attachment table only when there are
  // attachments.
  image->children.push_back(
      {kRecipientTable, std::make_shared<NodeImage>(std::move(*recipient_table))});
  if (m.attachments.empty()) return image;
  std::vector<TableRow> rows;
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    // Attachment NIDs follow position from 1: the first is (1 << 5) | 5 = 0x25.
    Nid nid = make_nid(kNidAttachment, static_cast<uint32_t>(i + 1));
    auto node = attachment_image(m.attachments[i], ids);
    if (!node) return std::move(node).take_error();
    image->children.push_back({nid, std::move(*node)});
    // An attachment's row carries its own properties, against fixed columns, unlike the recipient
    // table.
    rows.push_back({nid, m.attachments[i].properties});
  }
  auto attachment_table = build_table(kAttachmentColumns, rows, ids);
  if (!attachment_table) return std::move(attachment_table).take_error();
  image->children.push_back(
      {kAttachmentTable, std::make_shared<NodeImage>(std::move(*attachment_table))});
  return image;
}

// A text cut to the contents table's length, never inside a surrogate pair.
std::string_view row_value(const PropValue& p) {
  // Only Unicode text over 510 bytes is cut. The text is UTF-16LE, so the last 2-byte unit is
  // checked, and a high surrogate there is dropped: a cut ending in 0xD83D keeps 508 bytes.
  if (prop_type(p.tag) != kTypeUnicode || p.value.size() <= kMaxRowValue) return p.value;
  std::string_view cut = p.value.substr(0, kMaxRowValue);
  uint64_t last = get_le(cut, cut.size() - 2, 2);
  return last >= 0xD800 && last <= 0xDBFF ? cut.substr(0, cut.size() - 2) : cut;
}

uint64_t props_size(const std::vector<PropValue>& props) {
  uint64_t n = 0;
  // 16 bytes of overhead a property; a filled value counts its declared size, since its bytes are
  // not held.
  for (const auto& p : props) n += (p.filled ? p.filled->size : p.value.size()) + 16;
  return n;
}

}  // namespace

MessageStore::Folder::Folder(Nid n, Nid p, std::string display_name)
    : nid(n), parent(p), name(std::move(display_name)), contents(kContentsColumns) {}

MessageStore::MessageStore(PendingFile& file, std::string_view display_name)
    : db_(file), display_name_(mapi::utf16le(display_name)) {
  std::random_device random;
  // Four 32-bit draws make the 16-byte record key that every entry_id carries.
  for (int i = 0; i < 4; ++i) record_key_ += le_value(random(), 4);
  // The root is its own parent. `children` holds indexes into folders_, not NIDs.
  folders_.emplace_back(kRootFolder, kRootFolder, "");
  folders_.emplace_back(kIpmSubtree, kRootFolder, mapi::utf16le("Top of Personal Folders"));
  folders_.emplace_back(kSearchRoot, kRootFolder, mapi::utf16le("Search Root"));
  folders_.emplace_back(kDeletedItems, kIpmSubtree, mapi::utf16le("Deleted Items"));
  folders_[0].children = {1, 2};
  folders_[1].children = {3};
  // Indexes stay right while folders_ grows, where references into it would not.
  for (size_t i = 0; i < folders_.size(); ++i) folder_at_[folders_[i].nid] = i;
}

Nid MessageStore::ipm_subtree() const { return kIpmSubtree; }

// One counter for every type, so NIDs made here get distinct indexes.
Nid MessageStore::next_nid(NidType type) { return make_nid(type, next_index_++); }

MessageStore::Folder& MessageStore::folder(Nid nid) {
  auto at = folder_at_.find(nid);
  // An unknown NID falls back to the root folder at index 0.
  return folders_[at == folder_at_.end() ? 0 : at->second];
}

Nid MessageStore::add_folder(Nid parent, std::string_view name) {
  Nid nid = next_nid(kNidNormalFolder);
  // The parent's index is taken before emplace_back, which may move the vector and leave a
  // reference dangling.
  size_t parent_index = &folder(parent) - folders_.data();
  folders_.emplace_back(nid, folders_[parent_index].nid, mapi::utf16le(name));
  folders_[parent_index].children.push_back(folders_.size() - 1);
  folder_at_[nid] = folders_.size() - 1;
  // A rough allowance that projected_size adds for each folder.
  pending_bytes_ += 24 * 1024;  // its tables' pages being filled, its properties
  return nid;
}

Status MessageStore::add_message(Nid folder_nid, const MessageObject& message) {
  // A fresh SubnodeIds per message, so subnode NIDs are counted within that message alone.
  SubnodeIds ids;
  auto image = message_image(message, ids);
  if (!image) return std::move(image).take_error();
  auto written = write_node(db_, *image);
  if (!written) return std::move(written).take_error();
  Nid nid = next_nid(kNidNormalMessage);
  db_.add_node({nid, written->data, written->sub, folder_nid});
  db_.note_nid(nid);
  TableRow row{nid, {}};
  // The contents row keeps only properties among the fixed contents columns, with long texts cut
  // by row_value.
  for (const auto& p : message.properties)
    if (std::find(kContentsColumns.begin(), kContentsColumns.end(), p.tag) !=
        kContentsColumns.end())
      row.values.push_back({p.tag, row_value(p)});
  return folder(folder_nid).contents.add_row(db_, row);
}

uint64_t MessageStore::message_estimate(const MessageObject& m) {
  // 16 bytes a property plus 2,048 a message, 64 a recipient and 1,024 an attachment, with nested
  // estimates. Example: 20 properties of 1,000 value bytes give 3,368, and 3,473 after the added
  // 1/32.
  uint64_t n = props_size(m.properties) + 2048;
  for (const auto& r : m.recipients) n += props_size(r) + 64;
  for (const auto& a : m.attachments)
    n += props_size(a.properties) + 1024 + (a.message ? message_estimate(*a.message) : 0);
  return n + n / 32;  // block trailers, tree blocks and alignment
}

uint64_t MessageStore::projected_size() const {
  // The B-tree pages (about 15 entries a page) and the end of the last section.
  uint64_t written = db_.size();
  // One 512-byte page per 4,096 written bytes plus 64 KiB, then the total is rounded up to the
  // next section boundary counted from 0x4400.
  uint64_t trees = written / 4096 * kPageSize + 64 * 1024;
  uint64_t end = written + trees + pending_bytes_ + 64 * 1024;
  return kFirstSection + (end - kFirstSection + kSectionSize - 1) / kSectionSize * kSectionSize;
}

std::string MessageStore::entry_id(Nid nid) const {
  // Four zero bytes, the 16-byte record key and the NID: 24 bytes.
  return le_value(0, 4) + record_key_ + le_value(nid, 4);
}

Status MessageStore::write_pc(Nid nid, Nid parent, std::vector<PropValue> props) {
  SubnodeIds ids;
  auto image = build_properties(std::move(props), ids);
  if (!image) return std::move(image).take_error();
  auto written = write_node(db_, *image);
  if (!written) return std::move(written).take_error();
  db_.add_node({nid, written->data, written->sub, parent});
  db_.note_nid(nid);
  return {};
}

Status MessageStore::write_table(Nid nid, const std::vector<uint32_t>& columns,
                                 const std::vector<TableRow>& rows) {
  SubnodeIds ids;
  auto image = build_table(columns, rows, ids);
  if (!image) return std::move(image).take_error();
  auto written = write_node(db_, *image);
  if (!written) return std::move(written).take_error();
  // Table nodes are added with parent 0, unlike property nodes.
  db_.add_node({nid, written->data, written->sub, 0});
  db_.note_nid(nid);
  return {};
}

Status MessageStore::write_folder(Folder& f) {
  Scratch s;
  // The same summary feeds a folder's own node and its row in the parent's hierarchy table, so the
  // two agree; its values view `s`, which outlives them.
  auto summary = [&](const Folder& of) {
    std::vector<PropValue> v{{kContentCount, s.keep(le_value(of.contents.rows(), 4))},
                             {kContentUnread, s.keep(le_value(0, 4))},
                             {kSubfolders, s.keep(le_value(of.children.empty() ? 0 : 1, 1))}};
    // The root has an empty name and gets no display name; the root and search root get no
    // container class.
    if (!of.name.empty()) v.push_back({kDisplayName, of.name});
    if (of.nid != kRootFolder && of.nid != kSearchRoot)
      v.push_back({kContainerClass, s.keep(mapi::utf16le("IPF.Note"))});
    return v;
  };
  if (auto w = write_pc(f.nid, f.parent, summary(f)); !w) return w;
  std::vector<TableRow> children;
  for (size_t c : f.children) children.push_back({folders_[c].nid, summary(folders_[c])});
  // A folder's tables reuse its NID index with another type: folder 0x8022 has index 0x401, so its
  // hierarchy table is 0x802D.
  uint32_t index = nid_index(f.nid);
  if (auto w = write_table(make_nid(kNidHierarchyTable, index), kHierarchyColumns, children); !w)
    return w;
  // Writes the rows still pending and the table; each folder's contents are finished only here.
  auto contents = f.contents.finish(db_);
  if (!contents) return std::move(contents).take_error();
  Nid contents_nid = make_nid(kNidContentsTable, index);
  db_.add_node({contents_nid, contents->data, contents->sub, 0});
  db_.note_nid(contents_nid);
  return write_table(make_nid(kNidAssocContentsTable, index), kAssocContentsColumns, {});
}

Status MessageStore::write_store_nodes() {
  Scratch s;
  std::vector<PropValue> store{{kRecordKey, record_key_},
                               {kDisplayName, display_name_},
                               {kIpmSubtreeEntryId, s.keep(entry_id(kIpmSubtree))},
                               {kWastebasketEntryId, s.keep(entry_id(kDeletedItems))},
                               {kFinderEntryId, s.keep(entry_id(kSearchRoot))},
                               {kValidFolderMask, s.keep(le_value(kValidFolders, 4))},
                               {kStoreSupportMask, s.keep(le_value(kUnicodeStore, 4))},
                               {kPstPassword, s.keep(le_value(0, 4))}};
  if (auto w = write_pc(kMessageStore, 0, store); !w) return w;
  // The named-property map holds one name (readers expect entries): the internet account name
  // of the common property set, as property 0x8000. It is not used by this program.
  std::string name =
      le_value(kAccountNameLid, 4) + le_value(kFirstGuidIndex << 1, 2) + le_value(0, 2);
  // (0x8580 ^ 6) % 251 = 34,182 % 251 = bucket 46.
  uint32_t bucket = (kAccountNameLid ^ (kFirstGuidIndex << 1)) % kNameBuckets;
  std::vector<PropValue> names{{0x00010003, s.keep(le_value(kNameBuckets, 4))},
                               {0x00020102, kCommonPropertySet},
                               {0x00030102, s.keep(name)},
                               {0x00040102, {}}};
  // 251 bucket properties numbered from 0x1000; only the computed bucket holds the entry, the
  // others are empty.
  for (uint32_t b = 0; b < kNameBuckets; ++b)
    names.push_back({((0x1000 + b) << 16) | kTypeBinary, b == bucket ? names[2].value : ""});
  if (auto w = write_pc(kNameToIdMap, 0, names); !w) return w;
  // Empty tables at fixed NIDs, one per table kind, with the same columns the real tables use.
  const std::pair<Nid, const std::vector<uint32_t>*> templates[] = {
      {kHierarchyTemplate, &kHierarchyColumns},
      {kContentsTemplate, &kContentsColumns},
      {kAssocContentsTemplate, &kAssocContentsColumns},
      {kSearchContentsTemplate, &kContentsColumns},
      {kAttachmentTable, &kAttachmentColumns},
      {kRecipientTable, &kRecipientColumns}};
  for (const auto& [nid, columns] : templates)
    if (auto w = write_table(nid, *columns, {}); !w) return w;
  return {};
}

Status MessageStore::finish() {
  // The database's finish writes the B-trees from every node added, so it must follow the store
  // nodes and all folders.
  if (auto w = write_store_nodes(); !w) return w;
  for (Folder& f : folders_)
    if (auto w = write_folder(f); !w) return w;
  return db_.finish();
}

}  // namespace qo::converter::pst
