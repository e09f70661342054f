#include "server/exchange/fields.h"

namespace voxal {

const char* const kOutlookNames[kFieldCount] = {
    "First Name",       "Middle Name",      "Last Name",        "Home Street",     "Home City",
    "Home State",       "Home Postal Code", "Home Country",     "Business Street", "Business City",
    "Business State",   "Business Postal Code", "Business Country", "Other Street", "Other City",
    "Other State",      "Other Postal Code", "Other Country",   "Home Phone",      "Home Phone 2",
    "Home Fax",         "Business Phone",   "Business Phone 2", "Business Fax",    "Mobile Phone",
    "Car Phone",        "Pager",            "ISDN",             "Telex",           "Radio Phone",
    "E-mail Address",   "E-mail 2 Address", "E-mail 3 Address", "Web Page",        "Notes",
    "Categories",       "Private",          "Company",          "Department",      "Office Location",
    "Job Title",        "Nickname",         "Spouse",           "Birthday",        "Anniversary",
    "Skype Name",       "IM Address",       "User 1",           "User 2",          "User 3",
    "User 4",           "User 5",           "User 6",           "User 7",          "User 8",
};

const char* const kWabNames[kFieldCount] = {
    "First Name",       "Middle Name",      "Last Name",        "Home Street",     "Home City",
    "Home State",       "Home Postal Code", "Home Country/Region", "Business Street", "Business City",
    "Business State",   "Business Postal Code", "Business Country/Region", kNoColumn, kNoColumn,
    kNoColumn,          kNoColumn,          kNoColumn,          "Home Phone",      kNoColumn,
    "Home Fax",         "Business Phone",   kNoColumn,          "Business Fax",    "Mobile Phone",
    kNoColumn,          "Pager",            kNoColumn,          kNoColumn,         kNoColumn,
    "E-mail Address",   kNoColumn,          kNoColumn,          "Personal Web Page", "Notes",
    kNoColumn,          kNoColumn,          "Company",          "Department",      "Office Location",
    "Job Title",        "Nickname",         kNoColumn,          kNoColumn,         kNoColumn,
    kNoColumn,          kNoColumn,          kNoColumn,          kNoColumn,         kNoColumn,
    kNoColumn,          kNoColumn,          kNoColumn,          kNoColumn,         kNoColumn,
};

const char* const kYahooNames[kFieldCount] = {
    "First",            "Middle",           "Last",             "Home Address",    "Home City",
    "Home State",       "Home ZIP",         "Home Country",     "Work Address",    "Work City",
    "Work State",       "Work ZIP",         "Work Country",     kNoColumn,         kNoColumn,
    kNoColumn,          kNoColumn,          kNoColumn,          "Home",            kNoColumn,
    kNoColumn,          "Work",             "Other",            "Fax",             "Mobile",
    kNoColumn,          "Pager",            kNoColumn,          kNoColumn,         kNoColumn,
    "Email",            "Alternate Email 1", "Alternate Email 2", "Personal Website", "Comments",
    "Category",         kNoColumn,          "Company",          kNoColumn,         kNoColumn,
    "Title",            "Nickname",         kNoColumn,          "Birthday",        "Anniversary",
    "Messenger ID",     kNoColumn,          "Custom 1",         "Custom 2",        "Custom 3",
    "Custom 4",         "Custom 5",         "Custom 6",         "Custom 7",        "Custom 8",
};

namespace {

constexpr int kAllFields[kFieldCount] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                         14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                         28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
                                         42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54};
constexpr int kWabFields[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 18,
                              20, 21, 23, 24, 26, 30, 33, 34, 37, 38, 39, 40, 41};
static_assert(std::size(kWabFields) == 27);
constexpr int kPalmFields[] = {2,  0,  40, 37, 21, 18, 20, 24, 30, 8,  9,  10, 11, 12, 47, 48, 49, 50, 34,
                               36, 35, 26, 22, 3,  4,  5,  6,  7,  13, 14, 15, 16, 17, 33, 43, 46, 45};
static_assert(std::size(kPalmFields) == 37);

const ColumnSet kColumnSets[4] = {
    {kAllFields, kOutlookNames},
    {kWabFields, kWabNames},
    {kPalmFields, nullptr},
    {kAllFields, kOutlookNames},
};

}  // namespace

const int kPalmShortMapping[kPalmShortColumns] = {2, 0, 40, 37, 21, 18, 20, 24, 30, 3,  4,
                                                  5, 6, 7,  47, 48, 49, 50, 34, 36, 35};
const int kPalmLongMapping[kPalmLongColumns] = {2,  0,  40, 37, 21, 18, 20, 24, 30, 8,  9,  10, 11, 12,
                                                47, 48, 49, 50, 34, 36, 35, 26, 22, 3,  4,  5,  6,  7,
                                                13, 14, 15, 16, 17, 33, 43, 46, 45, -1, -1, -1, -1, -1};

const ColumnSet* csv_column_set(int format) {
  if (format < 0 || format > 3) return nullptr;
  return &kColumnSets[format];
}

std::span<char> text_field(AbItem& item, int field) {
  if (field >= kFieldAddress0 && field < kFieldPhone0) {
    const int slot = (field - kFieldAddress0) / 5;
    switch ((field - kFieldAddress0) % 5) {
      case 0: return item.szStreet[slot];
      case 1: return item.szCity[slot];
      case 2: return item.szState[slot];
      case 3: return item.szPostalCode[slot];
      default: return item.szCountry[slot];
    }
  }
  if (field >= kFieldEmail0 && field < kFieldEmail0 + 3) return item.szEmail[field - kFieldEmail0];
  if (field >= kFieldCustom1 && field < kFieldCustom1 + 4) return item.szCustom1to4[field - kFieldCustom1];
  if (field >= kFieldCustom1 + 4 && field < kFieldCount) return item.szCustom5to8[field - kFieldCustom1 - 4];
  switch (field) {
    case kFieldFirstName: return item.szFirstName;
    case kFieldMiddleName: return item.szMiddleName;
    case kFieldLastName: return item.szLastName;
    case kFieldWebPage: return item.szWebPage;
    case kFieldCategories: return item.szCategories;
    case kFieldCompany: return item.szCompany;
    case kFieldDepartment: return item.szDepartment;
    case kFieldOffice: return item.szOffice;
    case kFieldJobTitle: return item.szJobTitle;
    case kFieldNickname: return item.szNickname;
    case kFieldSpouse: return item.szSpouse;
    case kFieldSkypeName: return item.szSkypeName;
    case kFieldIMAddress: return item.szIMAddress;
    default: return {};
  }
}

std::span<const char> text_field(const AbItem& item, int field) {
  return text_field(const_cast<AbItem&>(item), field);
}

}  // namespace voxal
