// SPDX-License-Identifier: MIT
// Retrieval of the new mail announced at login into mail.tmp.
#pragma once

void retrieve_new_mail();
