// The SQL test of a parked outbox row, shared by the wake that reads it and by the partial index
// that holds exactly the rows passing it (store_additions.cpp). SQLite uses a partial index only
// when the query's WHERE repeats the index's WHERE term for term, so both take this one text.
#pragma once

// A parked row waits for a network event: a "pending" row whose retry time lies at least this many
// seconds after its last update. A row whose retry time or last update is not a time is not parked
// (the difference is NULL).
#define HALVO_OUTBOX_PARKED_SECONDS 1800

#define HALVO_OUTBOX_STRINGIZE_(x) #x
#define HALVO_OUTBOX_STRINGIZE(x) HALVO_OUTBOX_STRINGIZE_(x)

#define HALVO_OUTBOX_PARKED_PENDING                                           \
  "status = 'pending' AND (CAST(strftime('%s', next_retry_at) AS INTEGER) - " \
  "CAST(strftime('%s', updated_at) AS INTEGER)) >= " HALVO_OUTBOX_STRINGIZE(  \
      HALVO_OUTBOX_PARKED_SECONDS)

// The contact (the table `contacts`, joined under that name) has peer ?1: its own peer id, or the
// peer id of one of its active devices. A connection from any of a contact's devices is a sign
// that the contact is reachable again.
#define HALVO_CONTACT_HAS_PEER_1                                              \
  "(contacts.peer_id = ?1 OR contacts.public_key IN (SELECT account_id FROM " \
  "account_devices WHERE device_peer_id = ?1 AND status = 'active'))"
