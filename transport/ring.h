// Circular doubly linked lists through an item's own next and prev links
// (records in the posted queue, the timer ring and a connection's pending
// sends; listeners and connections of a network). head is the first item,
// head->prev the last; null when empty.
#pragma once

template <class T>
void RingLinkBefore(T* at, T* item) {
  item->next = at;
  item->prev = at->prev;
  at->prev->next = item;
  at->prev = item;
}

template <class T>
void RingAppend(T** head, T* item) {
  if (!*head) {
    item->next = item->prev = item;
    *head = item;
    return;
  }
  RingLinkBefore(*head, item);
}

// at: an item of the ring, or null to append.
template <class T>
void RingInsertBefore(T** head, T* at, T* item) {
  if (!at) {
    RingAppend(head, item);
    return;
  }
  RingLinkBefore(at, item);
  if (at == *head) *head = item;
}

template <class T>
void RingRemove(T** head, T* item) {
  if (item->next == item) {
    *head = nullptr;
  } else {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    if (*head == item) *head = item->next;
  }
  item->next = item->prev = nullptr;
}

// The first item from head on for which match(item) holds, or null. match
// must not unlink items.
template <class T, class F>
T* RingFind(T* head, F match) {
  if (!head) return nullptr;
  T* item = head;
  do {
    if (match(item)) return item;
    item = item->next;
  } while (item != head);
  return nullptr;
}

template <class T, class F>
void RingEach(T* head, F visit) {
  RingFind(head, [&visit](T* item) {
    visit(item);
    return false;
  });
}
