// Tags of the multi_index look-ups, shared by the computer registry and the
// personal-user registry, which index their entries by the same kinds of key.
#pragma once

struct SESSION_ID {};
struct SESSION_IP {};
struct SESSION_NAME {};
struct SESSION_MAC {};
