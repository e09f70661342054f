// Entry points of the administration dialogs, each modal and owned by parent.
// The dialogs look their records up again by name after every nested event
// loop (message boxes, other dialogs), because the server keeps serving.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace voxal::console {

// Administration (230), the hub of the other dialogs.
void run_administration_dialog(QWidget* parent);
// About (168).
void run_about_dialog(QWidget* parent);
// Select Installation To View (246): the chosen installation name, or nothing.
std::optional<std::string> pick_installation(QWidget* parent);

// Installation Management (231), Server Settings (233).
void run_installations_dialog(QWidget* parent);
void run_server_settings_dialog(QWidget* parent);
// Address Books (234), Address Book Permissions (244).
void run_books_dialog(QWidget* parent);
void run_permissions_dialog(QWidget* parent);
// Users (236).
void run_users_dialog(QWidget* parent);
// Global Categories (238), Address Book Categories (241).
void run_global_categories_dialog(QWidget* parent);
void run_book_categories_dialog(QWidget* parent);

}  // namespace voxal::console
