// SPDX-License-Identifier: MIT
// The cyclic read list: block reads polled in turn. After each reply the served head moves to the
// end; the list only moves its start for that, so a rotation costs the same however long the list
// is. Entries are read in list order (index 0 is the head), like a list.
#pragma once

#include <norvad_tessal.h>

#include <QList>

#include <iterator>

class CyclicList {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PlcVar;
        using difference_type = std::ptrdiff_t;
        using pointer = const PlcVar*;
        using reference = const PlcVar&;
        const_iterator(const CyclicList* list, int i) : list_(list), i_(i) {}
        reference operator*() const { return list_->at(i_); }
        pointer operator->() const { return &list_->at(i_); }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const CyclicList* list_;
        int i_;
    };

    int size() const { return items_.size(); }
    bool isEmpty() const { return items_.isEmpty(); }
    const PlcVar& at(int i) const { return items_.at(physical(i)); }
    const PlcVar& operator[](int i) const { return at(i); }
    const PlcVar& first() const { return at(0); }
    const PlcVar& last() const { return at(size() - 1); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    // After the last entry, which sits just before the head.
    void append(const PlcVar& entry) {
        if (head_ == 0) {
            items_.append(entry);
        } else {
            items_.insert(head_, entry);
            ++head_;
        }
    }
    void assign(QList<PlcVar> entries) {
        items_ = std::move(entries);
        head_ = 0;
    }
    void clear() { assign(QList<PlcVar>()); }
    // The head goes to the end.
    void rotate() {
        if (!items_.isEmpty() && ++head_ == items_.size()) head_ = 0;
    }
    QList<PlcVar> toList() const {
        QList<PlcVar> out;
        for (const PlcVar& e : *this) out.append(e);
        return out;
    }

private:
    int physical(int i) const {
        const int p = head_ + i;
        return p >= items_.size() ? p - items_.size() : p;
    }
    QList<PlcVar> items_;
    int head_ = 0;
};
