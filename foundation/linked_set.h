// The library's linked containers, one circular doubly linked list of nodes
// {next, prev, value} reached through its head (null when empty), with an
// element count:
//   NuvLinkedList<T>  the ring itself; the keyed maps build on it;
//   NuvSet<T, EQ>     refuses an element equal (EQ) to one it holds;
//   NuvPtrList<T>     a plain list of T pointers in insertion order.
// Sets and lists of pointers own their elements only as far as their holder
// says: the destructor frees the nodes, never the elements; a holder that owns
// them calls RemoveAll(true). Node allocation never throws. One thread.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "foundation/trace.h"

template <typename T>
struct NuvListNode {
  NuvListNode* next = nullptr;
  NuvListNode* prev = nullptr;
  T value{};
};

template <typename T>
class NuvLinkedList {
 public:
  typedef NuvListNode<T> Node;

  NuvLinkedList() = default;
  ~NuvLinkedList() { RemoveAll(false); }
  NuvLinkedList(const NuvLinkedList&) = delete;
  NuvLinkedList& operator=(const NuvLinkedList&) = delete;

  int32_t Count() const { return count_; }
  bool IsEmpty() const { return head_ == nullptr; }
  Node* Head() const { return head_; }
  Node* Tail() const { return head_ ? head_->prev : nullptr; }
  // The node after n in list order; null after the last.
  Node* Next(const Node* n) const { return n->next == head_ ? nullptr : n->next; }

  // A node with a default value, not yet in the list (null when out of memory).
  static Node* NewNode() { return new (std::nothrow) Node(); }
  static void DeleteNode(Node* n) { delete n; }

  // Appends a node made by NewNode; the list owns it from here.
  void Link(Node* n) {
    if (!head_) {
      n->next = n->prev = n;
      head_ = n;
    } else {
      n->prev = head_->prev;
      n->next = head_;
      head_->prev->next = n;
      head_->prev = n;
    }
    ++count_;
  }

  // Appends a copy of v; false, with failure_line logged, when out of memory.
  bool Append(const T& v, const char* failure_line) {
    Node* n = NewNode();
    if (!n) {
      TraceLog(nullptr, 2, TRACE_NONE, "%s", failure_line);
      return false;
    }
    n->value = v;
    Link(n);
    return true;
  }

  // Takes n out of the list; the caller owns it then.
  void Unlink(Node* n) {
    if (n->next == n) {
      head_ = nullptr;
    } else {
      n->prev->next = n->next;
      n->next->prev = n->prev;
      if (head_ == n) head_ = n->next;
    }
    n->next = n->prev = nullptr;
    --count_;
  }

  // Unlinks and frees n (and, for pointer elements when asked, its element).
  void Erase(Node* n, bool delete_element = false) {
    Unlink(n);
    DeleteElement(n, delete_element);
    delete n;
  }

  // Takes every node out; for pointer elements, delete_elements deletes each
  // element (through its virtual destructor where it has one).
  void RemoveAll(bool delete_elements) {
    while (head_) Erase(head_, delete_elements);
  }

 private:
  static void DeleteElement(Node* n, bool delete_element) {
    if constexpr (std::is_pointer<T>::value) {
      if (delete_element) delete n->value;
    } else {
      (void)n;
      (void)delete_element;
    }
  }

  Node* head_ = nullptr;
  int32_t count_ = 0;
};

// Equality of set elements: == for values; for pointers the elements' own
// IsEqual (a set of iCalendar objects compares their content, not addresses).
template <typename T>
struct NuvSetEqual {
  static bool Equal(const T& a, const T& b) {
    if constexpr (std::is_pointer<T>::value) {
      return a->IsEqual(*b);
    } else {
      return a == b;
    }
  }
};

template <typename T, typename EQ = NuvSetEqual<T>>
class NuvSet : public NuvLinkedList<T> {
 public:
  typedef NuvListNode<T> Node;

  // Appends v unless an equal element is held. False when refused or out of
  // memory; a refused pointer element stays the caller's.
  bool AddEntry(const T& v) {
    return !Find(v) && this->Append(v, "NuvSet::AddEntry failed to allocate memory");
  }

  Node* Find(const T& v) const {
    for (Node* n = this->Head(); n; n = this->Next(n))
      if (EQ::Equal(n->value, v)) return n;
    return nullptr;
  }
  bool Contains(const T& v) const { return Find(v) != nullptr; }

  // As many elements, each equal to one of the other's, in any order.
  bool HasSameElements(const NuvSet& other) const {
    if (this->Count() != other.Count()) return false;
    for (Node* n = this->Head(); n; n = this->Next(n))
      if (!other.Contains(n->value)) return false;
    return true;
  }

  // Takes the element equal to v out (not deleted); false when none is held.
  bool Remove(const T& v) {
    Node* n = Find(v);
    if (!n) return false;
    this->Erase(n);
    return true;
  }
};

template <typename T>
class NuvPtrList : public NuvLinkedList<T*> {
 public:
  // Appends p (the list's holder owns it from here); false when out of memory.
  bool AddEntry(T* p) { return this->Append(p, "NuvPtrList::AddEntry failed to allocate memory"); }
};
