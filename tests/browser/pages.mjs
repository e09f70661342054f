// Builds every page from the templates the way the server does: common
// markers first (the style sheet, then its colours, fonts and sizes), then the
// page's own markers with sample values, panels removed or repeated as a
// handler would. Values copy the HTML the handlers generate.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const templateDir = join(here, "..", "..", "server", "web", "templates");

const files = new Map();
for (const name of readdirSync(templateDir)) {
  const match = /^(\d+)_/.exec(name);
  if (match) files.set(Number(match[1]), name);
}

export function templateText(id) {
  const name = files.get(id);
  if (!name) throw new Error(`no template ${id}`);
  return readFileSync(join(templateDir, name), "latin1");
}

export function templateIds() {
  return [...files.keys()].sort((a, b) => a - b);
}

// Replaces every occurrence, continuing after the inserted value, like the
// server's merge.
export function merge(page, marker, value) {
  return page.split(`[[${marker}]]`).join(value);
}

export function removePanel(page, panel) {
  const comment = `<!-- ${panel} -->`;
  const first = page.indexOf(comment);
  if (first < 0) return page;
  const second = page.indexOf(comment, first + comment.length);
  if (second < 0) return page;
  return page.slice(0, first) + page.slice(second + comment.length);
}

// Cuts a row panel out and puts one filled copy per row where it stood.
export function repeatPanel(page, panel, rows) {
  const comment = `<!-- ${panel} -->`;
  const first = page.indexOf(comment);
  const second = page.indexOf(comment, first + comment.length);
  if (first < 0 || second < 0) throw new Error(`no row panel ${panel}`);
  const row = page.slice(first + comment.length, second);
  let filled = "";
  for (const values of rows) {
    let copy = row;
    for (const [marker, value] of Object.entries(values)) copy = merge(copy, marker, value);
    filled += copy;
  }
  return page.slice(0, first) + filled + page.slice(second + comment.length + 1);
}

const defaultColors = ["#F0E8CF", "#000000", "#AA8E55", "#000099", "#C0C0C0", "#000000", "#FFFFFF", "#000000",
  "#E6E6E6", "#FAF8ED", "#000000", "#800000", "#000080", "#111111", "#FAF8ED", "#000000", "#999966", "#AA8E55",
  "#000000", "#FF0000", "#0000FF", "#800000"];
const areas = ["MBN", "MAL", "MHD", "MTX", "DNM", "DHD", "DTX", "EHD", "ETX"];
const defaultSizes = { MBN: 24, MAL: 12, MHD: 10, MTX: 10, DNM: 14, DHD: 10, DTX: 10, EHD: 12, ETX: 10 };

export const commonValues = {
  VERSION: "Installation Expires: Thursday, December 31, 2026<br>&nbsp;Version 1.0.0",
  GENERATOR: '<meta name="keywords" content="web address book, server, software, address book, Kesto Address Book Server">\r\n' +
    '<meta name="generator" content="Kesto Address Book Server - ">',
  CHARSET: "windows-1252",
};

export function fillCommon(page) {
  let text = merge(page, "VOXALCSS", templateText(253));
  text = merge(text, "VERSION", commonValues.VERSION);
  text = merge(text, "GENERATOR", commonValues.GENERATOR);
  defaultColors.forEach((color, index) => { text = merge(text, `C${index + 1}`, color); });
  for (const area of areas) {
    text = merge(text, `FNT${area}`, "arial");
    text = merge(text, `SIZ${area}`, `${defaultSizes[area]}pt`);
  }
  text = merge(text, "SIZDTXM1", "9pt");
  text = merge(text, "SIZETXM1", "9pt");
  return merge(text, "CHARSET", commonValues.CHARSET);
}

const base = "http://127.0.0.1:8080/";
const returnAddress = `${base}?CMD=LIST&BOOK=Sales&NID=3&SORTIDX=0&SORTASC=1&ALPHAFILTER=0&CATFILTER=`;
const encodedReturn = encodeURIComponent(returnAddress).replace(/[^A-Za-z0-9%]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());

function countryOptions(selected) {
  const names = ["Afghanistan", "Albania", "Canada", "Germany", "United Kingdom", "United States"];
  return names.map((name, index) =>
    name === selected ? `<option selected value="${index}">${name}</option>\r\n` : `<option value="${index}">${name}</option>\r\n`).join("");
}

function letterFilter(current) {
  let html = "";
  for (let n = 0; n <= 27; n++) {
    const label = n === 0 ? "All" : n === 27 ? "#" : String.fromCharCode(64 + n);
    const link = `?CMD=LISTTOP&BOOK=Sales&SORTIDX=0&SORTASC=1&ALPHAFILTER=${n}&CATFILTER=&TFRAME=_top&ROW=1`;
    html += n === current ? '<font class="currentfilter">' : `<font class="filter"><a href="${link}">`;
    html += label;
    if (n !== current) html += "</a>";
    if (n !== 27) html += "&nbsp;";
    html += "</font>";
  }
  return html;
}

const headerRow = '<tr class="header">\r\n' +
  '<td><a title="Sort by Name" href="?CMD=LISTTOP&BOOK=Sales&ALPHAFILTER=0&CATFILTER=&SORTIDX=0&SORTASC=0&TFRAME=_top&ROW=1">Name</a> <font class="sortarrow">&#9660;</font></td>\r\n' +
  '<td><a title="Sort by Default E-mail" href="?CMD=LISTTOP&BOOK=Sales&ALPHAFILTER=0&CATFILTER=&SORTIDX=8&SORTASC=1&TFRAME=_top&ROW=1">Default E-mail</a></td>\r\n' +
  '<td><a title="Sort by Primary Phone" href="?CMD=LISTTOP&BOOK=Sales&ALPHAFILTER=0&CATFILTER=&SORTIDX=12&SORTASC=1&TFRAME=_top&ROW=1">Primary Phone</a></td>\r\n' +
  '<td><a title="Sort by Company" href="?CMD=LISTTOP&BOOK=Sales&ALPHAFILTER=0&CATFILTER=&SORTIDX=32&SORTASC=1&TFRAME=_top&ROW=1">Company</a></td>\r\n' +
  "</tr>\r\n";

function contactRow(id, name, mail, phone, company) {
  const details = `<a target="_top" href="?CMD=DETAILS&BOOK=Sales&NID=${id}&INPOPUP=0&CALLURL=${encodedReturn}">`;
  return '<tr class="contact">\r\n' +
    `<td>${details}${name}</a></td>\r\n` +
    (mail ? `<td><a href="mailto:${mail}">${mail}</a></td>\r\n` : "<td>&nbsp;</td>\r\n") +
    (phone ? `<td>${phone}</td>\r\n` : "<td>&nbsp;</td>\r\n") +
    `<td>${details}${company || "&nbsp;&nbsp;"}</a></td>\r\n` +
    "</tr>\r\n";
}

const contactRows = contactRow(3, "Baker, Ann", "ann@example.com", "(206) 555-0134", "Northwind Traders") +
  contactRow(7, "Bell, Oscar", "oscar.bell@example.org", "+44 (20) 7946-0000", "Bell Books") +
  contactRow(9, "Brown, Lee &amp; Sons", "", "(425) 555-0102", "Brown &amp; Sons Hardware");

const paging = {
  FIRST: "First",
  PREVIOUS: "Previous",
  NEXT: '<a href="?CMD=LISTTOP&BOOK=Sales&SORTIDX=0&SORTASC=1&ALPHAFILTER=0&CATFILTER=&TFRAME=_top&ROW=11">Next</a>',
  LAST: '<a href="?CMD=LISTTOP&BOOK=Sales&SORTIDX=0&SORTASC=1&ALPHAFILTER=0&CATFILTER=&TFRAME=_top&ROW=21">Last</a>',
};

const leftDetails = '<font class="det_text">Northwind Traders</font><br>' +
  '<font class="det_text">Purchasing</font><br>' +
  '<br>\r\n<font class="det_label">Business:&nbsp;&nbsp;</font><font class="det_map">[<a target="_blank" href="https://maps.example/maps?q=12%20Harbour%20Street">map</a>]</font><br>' +
  '<font class="det_text">12 Harbour Street<br>\r\nSeattle, WA  98101</font><br>' +
  '<br>\r\n<table border="0" cellpadding="0" cellspacing="0" style="border-collapse: collapse" width="100%">\r\n' +
  '<tr>\r\n<td width="50%"><font class="det_label">&nbsp;</font></td>\r\n<td width="50%"><font class="det_text">&nbsp;</font></td>\r\n</tr>\r\n' +
  '<tr>\r\n<td width="50%"><font class="det_label">Mobile:</font></td>\r\n<td width="50%"><font class="det_text">(206) 555-0134</font></td>\r\n</tr>\r\n' +
  '<tr>\r\n<td width="50%"><font class="det_label">Business:</font></td>\r\n<td width="50%"><font class="det_text"><a href="mailto:ann@example.com">ann@example.com</a></font></td>\r\n</tr>\r\n' +
  '<tr>\r\n<td width="50%"><font class="det_label">Web:</font></td>\r\n<td width="50%"><font class="det_text"><a target="_blank" href="http://www.example.com">www.example.com</a></font></td>\r\n</tr>\r\n' +
  '<tr>\r\n<td width="50%"><font class="det_label">Birthday:</font></td>\r\n<td width="50%"><font class="det_text">March 14</font></td>\r\n</tr>\r\n' +
  "</table>\r\n";
const rightDetails = '<font class="det_label">Notes:</font><br><font class="det_text">Met at the spring fair &amp; asked for a quote.<br>\r\n' +
  'See <a target="_blank" href="http://www.example.com/quote">www.example.com/quote</a>.</font>\r\n';

const listValues = {
  ABOOK: "Sales",
  USERNAME: "Anonymous",
  NEXTCMD: "CMD%3DLIST%26BOOK%3DSales",
  ADD: "<a href=\"javascript:addcontact('?CMD=EDITOR&BOOK=Sales&NID=-1&INPOPUP=1')\">Add</a>",
  BANNER: "Sales",
  HEADER: "<p>Welcome to the <b>Sales</b> address book.</p>",
  FOOTER: "<p>Questions? Ask the office.</p>",
  BACKGRURL: "http://127.0.0.1:8080/paper.jpg",
  SORTIDX: "0",
  SORTASC: "1",
  COUNTRESULTS: "Showing 1 - 3 of 25",
  HEADERROW: headerRow,
  CONTACTROWS: contactRows,
  ...paging,
};

const editorValues = {
  ABOOK: "Sales", CALLURL: returnAddress, INPOPUP: "0", NID: "3",
  FN: "Ann", MN: "", LN: "Baker", COMP: "Northwind Traders", TITL: "Buyer", DEPT: "Purchasing", OFFC: "2nd floor",
  ADDRESSSUFFIX: "", EMAILSUFFIX: "", PHONESUFFIX: "",
  ADDLABEL1: "Home", ADDLABEL2: "Business", ADDLABEL3: "Other",
  ST1: "", CT1: "", STATE1: "", ZIP1: "", COUNTRY1: countryOptions("United States"), DEFADD1: "",
  ST2: "12 Harbour Street", CT2: "Seattle", STATE2: "WA", ZIP2: "98101", COUNTRY2: countryOptions("United States"), DEFADD2: "selected",
  ST3: "", CT3: "", STATE3: "", ZIP3: "", COUNTRY3: countryOptions("United States"), DEFADD3: "",
  EMAILLBL1: "Home", EMAILLBL2: "Business", EMAILLBL3: "Other",
  EMAIL1: "", EMAIL2: "ann@example.com", EMAIL3: "", DEFEMAIL1: "", DEFEMAIL2: "selected", DEFEMAIL3: "",
  WEB: "www.example.com", NOTES: "Met at the spring fair &amp; asked for a quote.\r\nCall in April.", PRIVATE: "",
  CATOPTIONS: '<option [[CATSEL0]] value="0">Customers</option>\r\n<option [[CATSEL1]] value="1">Friends &amp; family</option>\r\n',
  CATSEL0: "selected", CATSEL1: "",
  NICK: "Annie", SPOU: "", BRTH: "3/14/1971", ANNV: "", DATEFMT: "(mm/dd/yyyy)", ICQ: "ann.baker", AIM: "",
};
const phoneLabels = ["Home", "Home 2", "Home Fax", "Business", "Business 2", "Business Fax", "Mobile", "Car", "Pager", "ISDN", "Telex", "Radio"];
phoneLabels.forEach((label, index) => {
  editorValues[`PHONELBL${index + 1}`] = label;
  editorValues[`PHONE${index + 1}`] = index === 6 ? "(206) 555-0134" : "";
  for (let row = 1; row <= 4; row++) editorValues[`DEFPHONE${row}_${index + 1}`] = row === index + 1 ? "selected" : "";
});
for (let n = 1; n <= 8; n++) {
  editorValues[`CUSTOMLBL${n}`] = `Custom${n}`;
  editorValues[`CST${n}`] = n === 1 ? "Gold client" : "";
}

function levels(prefix, level) {
  const values = {};
  for (let n = 0; n <= 4; n++) values[`${prefix}${n}`] = n === level ? "selected" : "";
  return values;
}
function choose(prefix, list, chosen) {
  const values = {};
  for (const item of list) values[`${prefix}${item}`] = item === chosen ? "selected" : "";
  return values;
}

const bookAdminLinks = {};
for (const name of ["BADM_CAT", "BADM_COLOR", "BADM_DELETE", "BADM_EDITOR", "BADM_EXPORT", "BADM_FONT", "BADM_IMPORT",
  "BADM_LABELS", "BADM_LIST", "BADM_PERM", "BADM_PREF", "IADM_DELBOOK", "IADM_RENBOOK"]) {
  bookAdminLinks[name] = `${base}?CMD=${name}&BOOK=Sales`;
}

const fontWords = ["ARIAL", "BANTIQUA", "CGOTHIC", "COMIC", "COURIER", "GARAMOND", "GEORGIA", "TAHOMA", "TIMES", "TREBUCHET", "VERDANA"];
const fontValues = {};
for (const area of areas) {
  for (const word of fontWords) fontValues[`${area}_${word}`] = word === (area === "MBN" ? "GEORGIA" : "ARIAL") ? "selected" : "";
  for (const size of [8, 10, 12, 14, 18, 24, 36]) fontValues[`S${area}_${size}`] = size === defaultSizes[area] ? "selected" : "";
}

const colorValues = {};
defaultColors.forEach((color, index) => { colorValues[`COLV${index + 1}`] = color; });

const labelValues = {};
["Home", "Business", "Other"].forEach((label, i) => { labelValues[`MAIL${i}`] = label; labelValues[`EMAIL${i}`] = label; });
phoneLabels.forEach((label, i) => { labelValues[`PHONE${i}`] = label; });
for (let i = 0; i < 8; i++) labelValues[`CUSTOM${i}`] = `Custom${i + 1}`;

const preferenceValues = {
  INITDESC: "Customers &amp; suppliers", INITCHARSET: "windows-1252", BANNERTEXT: "[[ABOOK]]",
  HEADERTEXT: "&lt;p&gt;Welcome&lt;/p&gt;", FOOTERTEXT: "", BACKIMAGE: "", SHOWPRIVATE: "checked", DELCON: "checked",
  DATE0: "", DATE1: "selected", MAPSRV1: "", MAPSRV2: "selected", LNEWW: "checked", SNEWW: "checked", ENEWW: "",
  DELALLIV4: "selected", DELALLIV5: "",
  ...choose("ALPHAFILTERIV", [0, 1, 2], 0), ...choose("EXPPRMIV", [2, 3, 4, 5], 2),
  ...choose("LSELC", [5, 10, 15, 20, 25, 30, 40, 50, 100, 200], 10), ...choose("SSELC", [5, 10, 15, 20, 25, 30, 40, 50, 100, 200], 20),
};

const listColumns = ["Name (Last, First)", "Name (First Last)", "Last Name", "First Name", "Default Address"];
const sections = ["Name", "Business", "Address", "E-mail", "Phone", "Other", "Personal", "Online", "Custom"];
function orderRows(names, shown) {
  return names.map((name, index) => ({
    COLNAME: name, DISP: `DISP${index + 1}`, ORDER: `ORDER${index + 1}`, INITORDER: String(index + 1),
    DISPCHECK: shown(index) ? "checked" : "",
  }));
}

// Each page: the templates it is built from, the panels its handler removes,
// the rows it repeats and the values of its markers.
export const pages = [
  { name: "control-panel-anonymous", ids: [245], remove: ["LOGOFFPANEL", "SPACER1PANEL"],
    rows: { ABOOKROW: [
      { ABOOK: "Sales", ABOOKDESC: "Customers <b>and</b> suppliers", LISTLINK: `${base}?CMD=LIST&BOOK=Sales`,
        SEARCHLINK: `${base}?CMD=SEARCH&BOOK=Sales`, BOOKADMIN: `<td><a href="${base}?CMD=BOOKADMIN&BOOK=Sales">Administration</a></td>` },
      { ABOOK: "Support", ABOOKDESC: "", LISTLINK: `${base}?CMD=LIST&BOOK=Support`, SEARCHLINK: `${base}?CMD=SEARCH&BOOK=Support` },
    ] },
    values: { USERNAME: "Anonymous", SECURELINK: `<a href="https://127.0.0.1:8443/">Use secure connection (HTTPS)</a>`,
      COLSPAN: "5", BOOKADMIN: "<td>&nbsp;</td>" } },
  { name: "control-panel-user", ids: [245], remove: ["JSLOGONPANEL", "LOGONPANEL", "IADMINPANEL", "SPACER1PANEL"],
    rows: { ABOOKROW: [
      { ABOOK: "Sales", ABOOKDESC: "Customers <b>and</b> suppliers", LISTLINK: `${base}?CMD=LIST&BOOK=Sales`,
        SEARCHLINK: `${base}?CMD=SEARCH&BOOK=Sales` },
    ] },
    values: { USERNAME: "alice", COLSPAN: "4", BOOKADMIN: "" } },
  { name: "logon", ids: [246], values: { INSTALLATION: "/sales", SECURELINK: "", NEXTCMD: "CMD%3DLIST%26BOOK%3DSales" } },
  { name: "redirect", ids: [247], common: false, values: { REDIRECTURL: `${base}?CMD=LIST&BOOK=Sales` } },
  { name: "search", ids: [248], remove: ["BACKGRPANEL", "LOGOFFPANEL"],
    values: { ...listValues, INITSEARCHTEXT: "baker", INITSEARCHIN: "1", ONLOADCMD: 'onload="initSelect()"',
      NEXTCMD: "CMD%3DSEARCH%26BOOK%3DSales" } },
  { name: "search-no-headers", ids: [248], remove: ["HEADERSPANEL", "NOBACKGRPANEL", "NAVIGATION", "RESULTS", "NAVIGATION2"],
    values: { ...listValues, INITSEARCHTEXT: "", INITSEARCHIN: "0", ONLOADCMD: "", COUNTRESULTS: "" } },
  { name: "list-frames", ids: [249],
    values: { LISTURL: "?CMD=LISTTOP&BOOK=Sales&TFRAME=Details&SORTIDX=0&SORTASC=1&ALPHAFILTER=0&CATFILTER=",
      DETAILSURL: `?CMD=DETAILS&BOOK=Sales&NID=3&INPOPUP=0&CALLURL=${encodedReturn}` } },
  { name: "details", ids: [250],
    values: { ABOOK: "Sales", NAME: "Ann Baker", NID: "3", LEFTDETAILS: leftDetails, RIGHTDETAILS: rightDetails,
      EDIT: "<a href=\"javascript:editcontactinwin('?CMD=EDITOR&BOOK=Sales&NID=3&INPOPUP=0')\">Edit</a>",
      DELETE: `<a href="javascript:delcontact('?CMD=DELCONTACT&BOOK=Sales&NID=3&INPOPUP=0', '${returnAddress}')">Delete</a>`,
      PROMPTFORDELETE: "true" } },
  { name: "list", ids: [251], remove: ["BACKGRPANEL", "LOGOFFPANEL"],
    values: { ...listValues, NEXTCMD: "CMD%3DLIST%26BOOK%3DSales",
      CATOPTIONS: '<option value="">All Categories</option>\r\n<option value="Customers">Customers</option>\r\n<option value="Friends%20%26%20family">Friends &amp; family</option>\r\n',
      INITCATFILTER: "2", CURRENTURLNOCAT: "?CMD=LISTTOP&BOOK=Sales&SORTIDX=0&SORTASC=1&ALPHAFILTER=0&TFRAME=_top&ROW=1&CATFILTER=",
      FILTER: letterFilter(2) } },
  { name: "list-empty-with-image", ids: [251], remove: ["NOBACKGRPANEL", "LOGONPANEL", "ADDPANEL", "NAVIGATION", "RESULTS", "NAVIGATION2", "BANNERPANEL", "HEADERPANEL", "FOOTERPANEL"],
    values: { ...listValues, USERNAME: "alice", COUNTRESULTS: "No contacts to display",
      CATOPTIONS: '<option value="">All Categories</option>\r\n', INITCATFILTER: "0",
      CURRENTURLNOCAT: "?CMD=LIST&BOOK=Sales&SORTIDX=0&SORTASC=1&ALPHAFILTER=27&CATFILTER=", FILTER: letterFilter(27) } },
  { name: "saved", ids: [255], remove: ["SAVEINPOPUPPANE", "SAVENOPOPUPPANE", "SAVEADDINPOPUPPANE", "SAVEADDNOPOPUPPANE", "CANCELNOPOPUPPANE"],
    values: { RETURNURL: returnAddress, ADDNEWURL: `${base}?CMD=EDITOR&BOOK=Sales&NID=-1&INPOPUP=1&CALLURL=${encodedReturn}` } },
  { name: "saved-in-window", ids: [255], navigates: true, remove: ["SAVEINPOPUPPANE", "SAVEADDINPOPUPPANE", "SAVEADDNOPOPUPPANE", "CANCELINPOPUPPANE", "CANCELNOPOPUPPANE"],
    values: { RETURNURL: "?CMD=LIST&BOOK=Sales&NID=3", ADDNEWURL: `${base}?CMD=EDITOR&BOOK=Sales&NID=-1&INPOPUP=0` } },
  { name: "deleted", ids: [256], remove: ["DELETENOPOPUPPANE"], values: { RETURNURL: returnAddress } },
  { name: "book-admin", ids: [257], values: { ABOOK: "Sales", USERNAME: "alice", ...bookAdminLinks } },
  { name: "book-permissions", ids: [258],
    rows: { USERROW: [
      { USER: "&lt;Anonymous&gt;", PERMNUMB: "0", ...levels("PERM", 1), IADMIN: '<input type="checkbox" name="IADM0" value="ON" >' },
      { USER: "alice", PERMNUMB: "1", ...levels("PERM", 4), IADMIN: '<input type="checkbox" name="IADM1" value="ON" checked>' },
      { USER: "bob", PERMNUMB: "2", ...levels("PERM", 3), IADMIN: '<input type="checkbox" name="IADM2" value="ON" >' },
    ] },
    values: { ABOOK: "Sales", USERNAME: "alice", USERCOUNT: "3" } },
  { name: "book-categories", ids: [259], remove: ["EMPTYCATSPANEL"],
    rows: { CATROW: [
      { CATNAME: "Customers", CATNUM: "CAT0", DELNUM: "DEL0" },
      { CATNAME: "Friends &amp; family", CATNUM: "CAT1", DELNUM: "DEL1" },
    ] },
    values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: bookAdminLinks.BADM_CAT.replace("BADM_CAT", "BOOKADMIN"), CATCOUNT: "2" } },
  { name: "book-preferences", ids: [260],
    values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`, ...preferenceValues } },
  { name: "list-columns", ids: [261], rows: { COLROW: orderRows(listColumns, (i) => i === 0 || i === 4) },
    values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`, COLCOUNT: "73" } },
  { name: "book-colors", ids: [262],
    values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`, ...colorValues,
      ...choose("SELTH", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], 9) } },
  { name: "sample-main", ids: [263] },
  { name: "sample-details", ids: [264] },
  { name: "sample-editor", ids: [265] },
  { name: "color-picker", ids: [266], values: { FIELD: "COLV3", COLORITEM: "Main - Banner Background" } },
  { name: "book-fonts", ids: [267], values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`, ...fontValues } },
  { name: "book-import", ids: [268], remove: ["WABINSTPANEL", "PALMINSTPANEL", "YAHOOINSTPANEL", "VCARDINSTPANEL", "KESTOCSVINSTPANEL"],
    values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`,
      IMPORTURL: `${base}?CMD=BADM_IMPORT&BOOK=Sales`, ...choose("SSRC_", [0, 1, 2, 3, 4, 5], 0) } },
  { name: "book-export", ids: [270],
    values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`, ...choose("SSRC_", [0, 1, 2, 3, 4], 3) } },
  { name: "book-admin-result", ids: [271], values: { ABOOK: "Sales", USERNAME: "alice", MESSAGE: "<b>Imported 12 contact(s).</b>" } },
  { name: "installation-admin", ids: [272], values: { USERNAME: "admin" } },
  { name: "new-book", ids: [273], values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN` } },
  { name: "installation-result", ids: [274],
    values: { USERNAME: "admin", MESSAGE: '<b>Created new address book: Sales</b><p><a href="?CMD=LIST&BOOK=Sales">List</a>, <a href="?CMD=BOOKADMIN&BOOK=Sales">Admin</a>, or <a href="?CMD=BADM_PERM&BOOK=Sales">Set Permissions</a> for this new address book.' } },
  { name: "rename-book", ids: [275], rows: { ABOOKPANEL: [{ ABOOK: "Sales" }, { ABOOK: "Support" }] },
    values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN` } },
  { name: "delete-book", ids: [276], rows: { ABOOKPANEL: [{ ABOOK: "Sales" }, { ABOOK: "Support" }] },
    values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN` } },
  { name: "modify-users", ids: [277],
    rows: { USERPANEL: [
      { USERNUMBER: "1", USERVAL: "admin", PASSVAL: "s3cr&amp;t&quot;", ...levels("PERM", 4), ADMINCHECKED: "checked", COUNTRY: countryOptions("Germany"), AREA: "30" },
      { USERNUMBER: "0", USERVAL: "alice", PASSVAL: "", ...levels("PERM", 1), ADMINCHECKED: "", COUNTRY: countryOptions("United States"), AREA: "206" },
    ] },
    values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN`, USERCOUNT: "2",
      SHOWPASSURL: `${base}?CMD=IADM_EDITUSERS&OP=SHOWPASSWORD&USERID=`, ...levels("PERMA", 1), ADMINACHECKED: "",
      COUNTRYA: countryOptions("United States"), AREAA: "206" } },
  { name: "password", ids: [278], values: { MESSAGE: "Password for alice is: <b>s3cr&amp;t&quot;</b>" } },
  { name: "new-user", ids: [279], values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN`, COUNTRY: countryOptions("United States") } },
  { name: "delete-users", ids: [280], rows: { USERPANEL: [{ USERNUMBER: "0", USERVAL: "admin" }, { USERNUMBER: "1", USERVAL: "alice" }] },
    values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN`, USERCOUNT: "2" } },
  { name: "logged-users", ids: [281],
    rows: { LOGUSERPANEL: [
      { USERVAL: "alice", HANDLE: "3F2A9C01B7D44E5A8C6B1E0F9A2D7C", LOGONTIME: "10:42 AM : Tuesday, December 15, 2026",
        LASTACCESS: "10:58 AM : Tuesday, December 15, 2026", NOTIP: "&lt;Live Update Off&gt;", NOPORT: "&lt;Live Update Off&gt;",
        OPENBOOK: "Sales", PERMISSIONS: "Edit", CLIENT: "Web Browser" },
      { USERVAL: "&lt;Anonymous&gt; : 9C01B7D44E5A8C6B1E0F9A2D7C3F2A", HANDLE: "9C01B7D44E5A8C6B1E0F9A2D7C3F2A",
        LOGONTIME: "9:03 AM : Tuesday, December 15, 2026", LASTACCESS: "9:05 AM : Tuesday, December 15, 2026",
        NOTIP: "127.0.0.1", NOPORT: "7001", OPENBOOK: "", PERMISSIONS: "&nbsp;", CLIENT: "Kesto 3.1" },
    ] },
    values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN` } },
  { name: "global-categories", ids: [282], remove: ["LISTGCATSPANEL"],
    values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN`, CATCOUNT: "0", CATNAME: "", CATNUM: "", DELNUM: "" } },
  { name: "details-print", ids: [283], values: { NAME: "Ann Baker", LEFTDETAILS: leftDetails, RIGHTDETAILS: rightDetails } },
  { name: "about", ids: [284], values: { USERNAME: "admin", RETURNURL: `${base}?CMD=IADMIN`,
    INSTQUOTAINFO: "Installation quota is 10 address books (2 books currently defined)" } },
  { name: "not-authorized", ids: [286], values: { USERNAME: "Anonymous", INSTALLATION: "/",
    NEXTCMD: "CMD%253DBADM%255FPERM%26BOOK%253DSales" } },
  { name: "field-labels", ids: [287], values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`, ...labelValues } },
  { name: "editor-layout", ids: [288], rows: { COLROW: orderRows(sections, (i) => i !== 7) },
    values: { ABOOK: "Sales", USERNAME: "alice", RETURNURL: `${base}?CMD=BOOKADMIN&BOOK=Sales`, COLCOUNT: "9",
      COMPACT: "", PCSEL4: "", PCSEL8: "", PCSEL12: "selected" } },
  { name: "editor", ids: [289, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299], values: editorValues },
  { name: "editor-compact", ids: [289, 290, 292, 294, 299],
    remove: ["SECTION HEADER PANEL", "SECTION HEADER PANEL", "SECTION HEADER PANEL", "ROW2PHONEPANEL", "ROW3PHONEPANEL"],
    values: { ...editorValues, ADDRESSSUFFIX: " Address", EMAILSUFFIX: " E-mail", PHONESUFFIX: " Phone" } },
];

export function buildPage(spec) {
  let page = "";
  for (const id of spec.ids) page += spec.common === false ? templateText(id) : fillCommon(templateText(id));
  for (const panel of spec.remove ?? []) page = removePanel(page, panel);
  for (const [panel, rows] of Object.entries(spec.rows ?? {})) page = repeatPanel(page, panel, rows);
  for (const [marker, value] of Object.entries(spec.values ?? {})) page = merge(page, marker, value);
  const left = /\[\[[A-Z0-9_]+\]\]/.exec(page);
  if (left && !(spec.values && spec.values.BANNERTEXT)) throw new Error(`${spec.name}: ${left[0]} left unmerged`);
  return page;
}
