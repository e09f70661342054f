// The fixed records of the data files and of the client wire: user and
// category entries, the voxal.kbs header, stored logons, the contact record,
// permission entries, the book header and the web settings record.
// Each struct is the exact byte image of its on-disk form.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "server/core/clock.h"

namespace voxal {

// The structs below are copied to and from files as raw bytes, which is only
// the documented little-endian layout on a little-endian host.
static_assert(std::endian::native == std::endian::little, "record images assume a little-endian host");

// Permission levels on a book.
enum PermissionLevel : int32_t {
  // These values are stored as 32-bit integers in UserEntry, PermEntry, StoredLogon and the
  // voxal.kbs header, so the numbers themselves are part of the records.
  kPermNone = 1,
  kPermView = 2,
  kPermAdd = 3,
  kPermEdit = 4,
  kPermAdmin = 5,
};

// These sizes equal the literal array lengths in the records below, but the records do not use
// them; changing a constant changes no record and no static_assert, so both must change together.
constexpr int kInstallationNameSize = 128;
constexpr int kBookNameSize = 64;
constexpr int kUsernameSize = 32;
constexpr int kPasswordSize = 16;
constexpr int kCategoryNameSize = 16;
constexpr int kLabelSize = 16;

// One entry of an installation or book listing.
struct InstallationName {
  char name[kInstallationNameSize];
};
struct BookName {
  char name[kBookNameSize];
};

struct UserEntry {
  char szUsername[32];
  char szPassword[16];
  int32_t nPermission;
  int32_t bSysAdmin;
  int32_t nCountryCode;
  char szAreaCode[16];
};
// 32 + 16 bytes of name and password, three 4-byte integers and a 16-byte area code: 32 + 16 + 12
// + 16 = 76, with no padding because each integer falls on a multiple of 4.
static_assert(sizeof(UserEntry) == 76);
static_assert(offsetof(UserEntry, szPassword) == 32);
static_assert(offsetof(UserEntry, nPermission) == 48);
static_assert(offsetof(UserEntry, bSysAdmin) == 52);
static_assert(offsetof(UserEntry, nCountryCode) == 56);
static_assert(offsetof(UserEntry, szAreaCode) == 60);

struct CategoryEntry {
  // valid_category_name allows 1..15 characters, leaving room for the terminator in these 16
  // bytes.
  char szName[16];
  int32_t bDisplayed;
};
static_assert(sizeof(CategoryEntry) == 20);
static_assert(offsetof(CategoryEntry, bDisplayed) == 16);

// voxal.kbs header (version 2). Version 1 holds offsets 8..63 only.
struct KbsHeader {
  // With reserved0 and nVersion these form the kKbsHeadSize bytes both versions share; what
  // follows is kKbsV1HeaderRest or kKbsV2HeaderRest bytes, by nVersion.
  char magic[2];  // "ka"
  uint16_t reserved0;
  int32_t nVersion;
  int32_t nGlobalCats;
  int32_t nUsers;
  int32_t nBookQuota;
  int32_t nExpireMonth;
  int32_t nExpireDay;
  int32_t nExpireYear;
  int32_t nAnonPermission;
  int32_t bAnonSysAdmin;
  int32_t nLogons;
  int32_t nDefaultCountryCode;
  // This ends at 63, the last byte of a version 1 header; dwFlags and the reserved bytes exist
  // only in version 2: 64 + 4 + 288 = 356.
  char szDefaultAreaCode[16];
  uint32_t dwFlags;
  uint8_t reserved[288];
};
static_assert(sizeof(KbsHeader) == 356);
static_assert(offsetof(KbsHeader, nVersion) == 4);
static_assert(offsetof(KbsHeader, nGlobalCats) == 8);
static_assert(offsetof(KbsHeader, nUsers) == 12);
static_assert(offsetof(KbsHeader, nBookQuota) == 16);
static_assert(offsetof(KbsHeader, nExpireMonth) == 20);
static_assert(offsetof(KbsHeader, nExpireDay) == 24);
static_assert(offsetof(KbsHeader, nExpireYear) == 28);
static_assert(offsetof(KbsHeader, nAnonPermission) == 32);
static_assert(offsetof(KbsHeader, bAnonSysAdmin) == 36);
static_assert(offsetof(KbsHeader, nLogons) == 40);
static_assert(offsetof(KbsHeader, nDefaultCountryCode) == 44);
static_assert(offsetof(KbsHeader, szDefaultAreaCode) == 48);
static_assert(offsetof(KbsHeader, dwFlags) == 64);
static_assert(offsetof(KbsHeader, reserved) == 68);
// 2 bytes of magic, 2 reserved and 4 of nVersion.
constexpr size_t kKbsHeadSize = 8;
// 64 − 8 = 56.
constexpr size_t kKbsV1HeaderRest = 56;   // offsets 8..63
// 356 − 8 = 348, all of the header after the head.
constexpr size_t kKbsV2HeaderRest = 348;  // offsets 8..355

// The logon block a desktop client sends with LOGON, kept as one piece so the
// notification code can copy it.
struct LogonBlock {
  char szUsername[32];
  char szPassword[16];
  // 44 bytes fill offsets 48..91 so that dwKestoVersion lands at 92.
  uint8_t reserved[44];
  // end_replaced_logons treats any nonzero value as a desktop client.
  uint32_t dwKestoVersion;
  int32_t nProtocolVers;
  // Compared together with nPort when an anonymous logon that wants notices replaces an earlier
  // one.
  char szClientIP[64];
  int32_t nPort;
  int32_t bWantsNotices;
};
static_assert(sizeof(LogonBlock) == 172);
static_assert(offsetof(LogonBlock, szPassword) == 32);
static_assert(offsetof(LogonBlock, reserved) == 48);
static_assert(offsetof(LogonBlock, dwKestoVersion) == 92);
static_assert(offsetof(LogonBlock, nProtocolVers) == 96);
static_assert(offsetof(LogonBlock, szClientIP) == 100);
static_assert(offsetof(LogonBlock, nPort) == 164);
static_assert(offsetof(LogonBlock, bWantsNotices) == 168);

// A logon as stored in voxal.kbs; followed by nModified and nDeleted IDs.
struct StoredLogon {
  char szLogonHandle[32];
  // Starting at 32 moves every LogonBlock offset by 32: dwKestoVersion 92 becomes 124, szClientIP
  // 100 becomes 132, bWantsNotices 168 becomes 200.
  LogonBlock block;
  int32_t nPermission;
  int32_t bSysAdmin;
  char szInstallation[128];
  char szAbookName[64];
  // SystemTime takes 16 bytes here (404 to 420), as the asserts show.
  SystemTime stLogonTime;
  SystemTime stLastAccess;
  int32_t nModified;
  // 32-bit integers rather than pointers keep the record 464 bytes on any host; a value read into
  // them is no usable address.
  uint32_t modified_address;  // meaningless in the file
  int32_t nDeleted;
  uint32_t deleted_address;  // meaningless in the file
  int32_t bCatsChanged;
  int32_t bGCatsChanged;
  uint32_t next_address;  // meaningless in the file
};
static_assert(sizeof(StoredLogon) == 464);
static_assert(offsetof(StoredLogon, block) == 32);
static_assert(offsetof(StoredLogon, block) + offsetof(LogonBlock, dwKestoVersion) == 124);
static_assert(offsetof(StoredLogon, block) + offsetof(LogonBlock, szClientIP) == 132);
static_assert(offsetof(StoredLogon, block) + offsetof(LogonBlock, bWantsNotices) == 200);
static_assert(offsetof(StoredLogon, nPermission) == 204);
static_assert(offsetof(StoredLogon, bSysAdmin) == 208);
static_assert(offsetof(StoredLogon, szInstallation) == 212);
static_assert(offsetof(StoredLogon, szAbookName) == 340);
static_assert(offsetof(StoredLogon, stLogonTime) == 404);
static_assert(offsetof(StoredLogon, stLastAccess) == 420);
static_assert(offsetof(StoredLogon, nModified) == 436);
static_assert(offsetof(StoredLogon, nDeleted) == 444);
static_assert(offsetof(StoredLogon, bCatsChanged) == 452);
static_assert(offsetof(StoredLogon, bGCatsChanged) == 456);
static_assert(offsetof(StoredLogon, next_address) == 460);

// The contact record: identical in memory, in book files and on the wire.
// The note text and the extra client block live outside it (AbookData); the
// two address fields are meaningless everywhere and kept zero in memory.
struct AbItem {
  char szLastName[80];
  char szFirstName[80];
  char szMiddleName[80];
  int32_t nNameOrder;
  // The note text lives outside the record; note_address only holds its place.
  int32_t nNoteLen;
  uint32_t note_address;
  // Three entries of 64 bytes take 192, from 252 to 444.
  char szEmail[3][64];
  int32_t nDefaultEmail;
  char szStreet[3][128];
  char szCity[3][64];
  char szState[3][64];
  char szPostalCode[3][64];
  char szCountry[3][64];
  int32_t nDefaultAddress;
  // Twelve numbers of 32 bytes take 384 (1604 to 1988), twelve area codes of 16 take 192 (to
  // 2180), twelve country integers 48 (to 2228) and nShownPhone 16 (to 2244).
  char szPhone[12][32];
  char szPhoneArea[12][16];
  int32_t nPhoneCountry[12];
  int32_t nShownPhone[4];
  char szWebPage[128];
  char szCategories[256];
  int32_t bPrivate;
  char szJobTitle[64];
  char szCompany[64];
  char szDepartment[64];
  char szOffice[64];
  char szNickname[80];
  char szSpouse[80];
  int32_t nBirthMonth;
  int32_t nBirthDay;
  int32_t nBirthYear;
  int32_t nAnnivMonth;
  int32_t nAnnivDay;
  int32_t nAnnivYear;
  char szSkypeName[32];
  char szIMAddress[32];
  char szCustom1to4[4][32];
  // Offset 3264 is where a version 1 record ends (kAbItemSizeV1); everything from here on is
  // absent from it.
  uint8_t reserved[8];
  int32_t nID;
  // ContactTime takes 12 bytes here (3276 to 3288).
  ContactTime stModified;
  ContactTime stCreated;
  char szModifiedBy[32];
  // A version 2 record ends just before this field (3332); version 4 adds nExtraLen and
  // extra_address (to 3340), and the last 4 × 32 bytes bring the record to 3468.
  int32_t nExtraLen;
  uint32_t extra_address;
  char szCustom5to8[4][32];
};
static_assert(sizeof(AbItem) == 3468);
static_assert(offsetof(AbItem, szFirstName) == 80);
static_assert(offsetof(AbItem, szMiddleName) == 160);
static_assert(offsetof(AbItem, nNameOrder) == 240);
static_assert(offsetof(AbItem, nNoteLen) == 244);
static_assert(offsetof(AbItem, note_address) == 248);
static_assert(offsetof(AbItem, szEmail) == 252);
static_assert(offsetof(AbItem, nDefaultEmail) == 444);
static_assert(offsetof(AbItem, szStreet) == 448);
static_assert(offsetof(AbItem, szCity) == 832);
static_assert(offsetof(AbItem, szState) == 1024);
static_assert(offsetof(AbItem, szPostalCode) == 1216);
static_assert(offsetof(AbItem, szCountry) == 1408);
static_assert(offsetof(AbItem, nDefaultAddress) == 1600);
static_assert(offsetof(AbItem, szPhone) == 1604);
static_assert(offsetof(AbItem, szPhoneArea) == 1988);
static_assert(offsetof(AbItem, nPhoneCountry) == 2180);
static_assert(offsetof(AbItem, nShownPhone) == 2228);
static_assert(offsetof(AbItem, szWebPage) == 2244);
static_assert(offsetof(AbItem, szCategories) == 2372);
static_assert(offsetof(AbItem, bPrivate) == 2628);
static_assert(offsetof(AbItem, szJobTitle) == 2632);
static_assert(offsetof(AbItem, szCompany) == 2696);
static_assert(offsetof(AbItem, szDepartment) == 2760);
static_assert(offsetof(AbItem, szOffice) == 2824);
static_assert(offsetof(AbItem, szNickname) == 2888);
static_assert(offsetof(AbItem, szSpouse) == 2968);
static_assert(offsetof(AbItem, nBirthMonth) == 3048);
static_assert(offsetof(AbItem, nAnnivMonth) == 3060);
static_assert(offsetof(AbItem, szSkypeName) == 3072);
static_assert(offsetof(AbItem, szIMAddress) == 3104);
static_assert(offsetof(AbItem, szCustom1to4) == 3136);
static_assert(offsetof(AbItem, reserved) == 3264);
static_assert(offsetof(AbItem, nID) == 3272);
static_assert(offsetof(AbItem, stModified) == 3276);
static_assert(offsetof(AbItem, stCreated) == 3288);
static_assert(offsetof(AbItem, szModifiedBy) == 3300);
static_assert(offsetof(AbItem, nExtraLen) == 3332);
static_assert(offsetof(AbItem, extra_address) == 3336);
static_assert(offsetof(AbItem, szCustom5to8) == 3340);
// Record sizes of older book file versions (prefixes of the current record).
constexpr size_t kAbItemSizeV1 = 3264;
constexpr size_t kAbItemSizeV2 = 3332;
constexpr size_t kAbItemSizeV4 = 3340;

struct PermEntry {
  char szUsername[32];
  int32_t nPermission;
};
// 32 bytes of user name and a 4-byte permission.
static_assert(sizeof(PermEntry) == 36);
static_assert(offsetof(PermEntry, nPermission) == 32);

// Book header, stored after the 16-byte head of a version 5 book file.
struct BookHeader {
  int32_t nContacts;
  int32_t bShowingPrivate;
  int32_t bPasswordSet;
  // This password ends at 23, so nCategories at 24 is where a version 1 header ends
  // (kBookHeaderSizeV1).
  char szBookPassword[12];
  int32_t nCategories;
  int32_t nPermEntries;
  int32_t nNoLogPerms;
  int32_t bWebEnabled;
  int32_t nLastID;
  char szEmailLabel[3][16];
  char szAddressLabel[3][16];
  char szPhoneLabel[12][16];
  // Eight labels of 16 bytes from 332; a version 2 header keeps only the first four: 332 + 64 =
  // 396, the full header 332 + 128 = 460.
  char szCustomLabel[8][16];
};
static_assert(sizeof(BookHeader) == 460);
static_assert(offsetof(BookHeader, bShowingPrivate) == 4);
static_assert(offsetof(BookHeader, bPasswordSet) == 8);
static_assert(offsetof(BookHeader, szBookPassword) == 12);
static_assert(offsetof(BookHeader, nCategories) == 24);
static_assert(offsetof(BookHeader, nPermEntries) == 28);
static_assert(offsetof(BookHeader, nNoLogPerms) == 32);
static_assert(offsetof(BookHeader, bWebEnabled) == 36);
static_assert(offsetof(BookHeader, nLastID) == 40);
static_assert(offsetof(BookHeader, szEmailLabel) == 44);
static_assert(offsetof(BookHeader, szAddressLabel) == 92);
static_assert(offsetof(BookHeader, szPhoneLabel) == 140);
static_assert(offsetof(BookHeader, szCustomLabel) == 332);
constexpr size_t kBookHeaderSizeV1 = 24;
constexpr size_t kBookHeaderSizeV2 = 396;  // custom labels 5..8 absent

// The head of a book file: magic "ab", reserved, version, then (versions 3
// and later) the protection block.
struct BookFileHead {
  char magic[2];
  uint16_t reserved0;
  int32_t nVersion;
  int32_t nProtected;
  int32_t reserved1;
};
// These 16 bytes are the head after which a version 5 book file stores BookHeader.
static_assert(sizeof(BookFileHead) == 16);
static_assert(offsetof(BookFileHead, nVersion) == 4);
static_assert(offsetof(BookFileHead, nProtected) == 8);

// The book properties block of NEWABOOK and EDITABOOK.
struct AbookProperties {
  char szAbookName[64];
  int32_t nNoLogPerms;
  int32_t bWebEnabled;
  char szEmailLabel[3][16];
  char szAddressLabel[3][16];
  char szPhoneLabel[12][16];
  char szCustomLabel1to4[4][16];
  int32_t bShowingPrivate;
  int32_t bPasswordSet;
  char szBookPassword[12];
  char szCustomLabel5to8[4][16];
};
// Field order differs from BookHeader (email labels at 72 here, 44 there; password at 432, not 12)
// and custom labels are split at 360 and 444, so the two cannot be copied as one block.
static_assert(sizeof(AbookProperties) == 508);
static_assert(offsetof(AbookProperties, nNoLogPerms) == 64);
static_assert(offsetof(AbookProperties, bWebEnabled) == 68);
static_assert(offsetof(AbookProperties, szEmailLabel) == 72);
static_assert(offsetof(AbookProperties, szAddressLabel) == 120);
static_assert(offsetof(AbookProperties, szPhoneLabel) == 168);
static_assert(offsetof(AbookProperties, szCustomLabel1to4) == 360);
static_assert(offsetof(AbookProperties, bShowingPrivate) == 424);
static_assert(offsetof(AbookProperties, bPasswordSet) == 428);
static_assert(offsetof(AbookProperties, szBookPassword) == 432);
static_assert(offsetof(AbookProperties, szCustomLabel5to8) == 444);

// Each 73-entry list takes 292 bytes and its 55-integer reserve 220 more, 512 in all: nListOrder
// 2048 + 292 = 2340, + 220 = 2560.
constexpr int kListColumns = 73;
// 69 integers take 276 bytes: old_list_shown 64 to 340, old_list_order 340 to 616.
constexpr int kOldListColumns = 69;
constexpr int kEditorSections = 9;
// 22 colors of 8 bytes take 176: 652 to 828 and 988 to 1164; changing any of these counts moves
// every later WebSettings offset and fails the asserts.
constexpr int kColorCount = 22;
constexpr int kFontAreas = 9;

// The per-book web settings record; the banner, header and footer texts live
// outside it (WebSettingsData), the three address fields are meaningless.
struct WebSettings {
  char szDescription[64];
  int32_t old_list_shown[kOldListColumns];
  int32_t old_list_order[kOldListColumns];
  int32_t nSearchCount;
  int32_t nListCount;
  int32_t bSearchNewWindow;
  int32_t bEditNewWindow;
  int32_t nDateFormat;
  int32_t bPromptDelete;
  int32_t nMapServer;
  int32_t bLinksNewWindow;
  int32_t nTheme;
  char szColor[kColorCount][8];
  uint8_t reserved1[136];
  char szCharset[24];
  char szCustomColor[kColorCount][8];
  uint8_t reserved2[160];
  char szFontName[kFontAreas][32];
  int32_t nFontSize[kFontAreas];
  int32_t nBannerLen;
  // The banner, header and footer texts live outside the record; these three fields only hold
  // their places.
  uint32_t banner_address;
  int32_t nHeaderLen;
  uint32_t header_address;
  int32_t nFooterLen;
  uint32_t footer_address;
  char szBackImage[256];
  uint32_t dwEditorOptions;
  uint32_t dwAlphaFilter;
  int32_t reserved3[3];
  uint8_t reserved4[20];
  // Offset 1968 is where a version 1 record ends (kWebSettingsSizeV1), so this field and all after
  // it are absent from one.
  uint16_t wDelAllPerm;
  uint16_t wExportPerm;
  int32_t nEditorOrder[kEditorSections];
  int32_t bEditorShown[kEditorSections];
  int32_t reserved5;
  int32_t nListOrder[kListColumns];
  int32_t reserved6[55];
  int32_t bListShown[kListColumns];
  int32_t reserved7[55];
};
static_assert(sizeof(WebSettings) == 3072);
static_assert(offsetof(WebSettings, old_list_shown) == 64);
static_assert(offsetof(WebSettings, old_list_order) == 340);
static_assert(offsetof(WebSettings, nSearchCount) == 616);
static_assert(offsetof(WebSettings, nListCount) == 620);
static_assert(offsetof(WebSettings, bSearchNewWindow) == 624);
static_assert(offsetof(WebSettings, bEditNewWindow) == 628);
static_assert(offsetof(WebSettings, nDateFormat) == 632);
static_assert(offsetof(WebSettings, bPromptDelete) == 636);
static_assert(offsetof(WebSettings, nMapServer) == 640);
static_assert(offsetof(WebSettings, bLinksNewWindow) == 644);
static_assert(offsetof(WebSettings, nTheme) == 648);
static_assert(offsetof(WebSettings, szColor) == 652);
static_assert(offsetof(WebSettings, reserved1) == 828);
static_assert(offsetof(WebSettings, szCharset) == 964);
static_assert(offsetof(WebSettings, szCustomColor) == 988);
static_assert(offsetof(WebSettings, reserved2) == 1164);
static_assert(offsetof(WebSettings, szFontName) == 1324);
static_assert(offsetof(WebSettings, nFontSize) == 1612);
static_assert(offsetof(WebSettings, nBannerLen) == 1648);
static_assert(offsetof(WebSettings, banner_address) == 1652);
static_assert(offsetof(WebSettings, nHeaderLen) == 1656);
static_assert(offsetof(WebSettings, nFooterLen) == 1664);
static_assert(offsetof(WebSettings, szBackImage) == 1672);
static_assert(offsetof(WebSettings, dwEditorOptions) == 1928);
static_assert(offsetof(WebSettings, dwAlphaFilter) == 1932);
static_assert(offsetof(WebSettings, reserved3) == 1936);
static_assert(offsetof(WebSettings, reserved4) == 1948);
static_assert(offsetof(WebSettings, wDelAllPerm) == 1968);
static_assert(offsetof(WebSettings, wExportPerm) == 1970);
static_assert(offsetof(WebSettings, nEditorOrder) == 1972);
static_assert(offsetof(WebSettings, bEditorShown) == 2008);
static_assert(offsetof(WebSettings, reserved5) == 2044);
static_assert(offsetof(WebSettings, nListOrder) == 2048);
static_assert(offsetof(WebSettings, reserved6) == 2340);
static_assert(offsetof(WebSettings, bListShown) == 2560);
static_assert(offsetof(WebSettings, reserved7) == 2852);
constexpr size_t kWebSettingsSizeV1 = 1968;

}  // namespace voxal
