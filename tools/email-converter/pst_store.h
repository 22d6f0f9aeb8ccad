// The messaging layer of a PST file: the message store, the named-property map, the table
// templates, the root folder with its IPM subtree ("Top of Personal Folders", "Deleted Items")
// and search root, the folders added below, and messages with their recipients and attachments
// (attached messages nested).
//
// Messages are written to the file as they are added; folders (their properties, hierarchy,
// contents and associated-contents tables) and the store's own nodes are written by finish().
// What stays in memory until then: the B-tree indexes, 8 bytes a message for its folder's row
// index, and for each folder the heap page and row block being filled.
//
// Error texts: those of NodeDatabase and the LTP layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pst_ltp.h"
#include "pst_ndb.h"

namespace qo::converter::pst {

// One message as property lists (values viewed, or filled while they are written; either must
// live until add_message returns).
struct MessageObject {
  std::vector<PropValue> properties;
  std::vector<std::vector<PropValue>> recipients;
  struct Attachment {
    std::vector<PropValue> properties;       // without the attached message itself
    std::unique_ptr<MessageObject> message;  // an attached message, or none
  };
  std::vector<Attachment> attachments;
};

inline constexpr Nid kRootFolder = 0x122;

class MessageStore {
 public:
  // A store named `display_name` (UTF-8) in `file`, which must be empty and outlive the store.
  MessageStore(PendingFile& file, std::string_view display_name);

  // The "Top of Personal Folders" folder.
  Nid ipm_subtree() const;
  // Adds an empty mail folder named `name` (UTF-8) below `parent`; returns its NID.
  Nid add_folder(Nid parent, std::string_view name);
  // Writes `message` into `folder`.
  Status add_message(Nid folder, const MessageObject& message);

  // What the file would measure if finish() came now, and what `message` would add to it
  // (estimates erring high).
  uint64_t projected_size() const;
  static uint64_t message_estimate(const MessageObject& message);

  // Writes the folders and the store's nodes, then the B-trees, maps and header.
  Status finish();

 private:
  struct Folder {
    Folder(Nid n, Nid p, std::string display_name);
    Nid nid;
    Nid parent;
    std::string name;  // UTF-16LE
    std::vector<size_t> children;
    TableWriter contents;  // one row a message, written as they come
  };

  Nid next_nid(NidType type);
  Folder& folder(Nid nid);
  Status write_folder(Folder& f);
  Status write_pc(Nid nid, Nid parent, std::vector<PropValue> props);
  Status write_table(Nid nid, const std::vector<uint32_t>& columns,
                     const std::vector<TableRow>& rows);
  Status write_store_nodes();
  std::string entry_id(Nid nid) const;

  NodeDatabase db_;
  std::string display_name_;  // UTF-16LE
  std::string record_key_;    // 16 bytes, the store's id
  uint32_t next_index_ = 0x404;
  std::vector<Folder> folders_;
  std::unordered_map<Nid, size_t> folder_at_;
  uint64_t pending_bytes_ = 0;  // what finish() will add, roughly
};

}  // namespace qo::converter::pst
