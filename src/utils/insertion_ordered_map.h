#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>

namespace vendrel {

// A map from text keys that keeps its keys in the order they were first
// inserted; replacing a value keeps the key's place.
template <typename V>
class InsertionOrderedMap {
public:
    bool contains(const QString &key) const { return _values.contains(key); }
    bool isEmpty() const { return _order.isEmpty(); }
    qsizetype size() const { return _order.size(); }
    const QStringList &keys() const { return _order; }

    // The value under the key, or null.
    V *find(const QString &key) {
        auto it = _values.find(key);
        return it == _values.end() ? nullptr : &it.value();
    }
    const V *find(const QString &key) const {
        auto it = _values.constFind(key);
        return it == _values.constEnd() ? nullptr : &it.value();
    }
    // The value under the key, inserted default-made at the end when missing.
    V &operator[](const QString &key) {
        auto it = _values.find(key);
        if (it == _values.end()) {
            _order.append(key);
            it = _values.insert(key, V{});
        }
        return it.value();
    }
    void insert(const QString &key, V value) { (*this)[key] = std::move(value); }

    // Removes every key the predicate accepts; gives how many went.
    template <typename Predicate>
    qsizetype removeKeysIf(Predicate predicate) {
        const qsizetype before = _order.size();
        _order.removeIf([&](const QString &key) {
            if (!predicate(key)) {
                return false;
            }
            _values.remove(key);
            return true;
        });
        return before - _order.size();
    }
    void clear() {
        _order.clear();
        _values.clear();
    }

private:
    QStringList _order;
    QHash<QString, V> _values;
};

// A set of texts that keeps them in the order they were first added.
class InsertionOrderedSet {
public:
    bool contains(const QString &value) const { return _members.contains(value); }
    bool isEmpty() const { return _order.isEmpty(); }
    qsizetype size() const { return _order.size(); }
    const QStringList &values() const { return _order; }

    // Adds at the end; false when it was there already (its place is kept).
    bool insert(const QString &value) {
        if (_members.contains(value)) {
            return false;
        }
        _members.insert(value);
        _order.append(value);
        return true;
    }
    template <typename Predicate>
    qsizetype removeIf(Predicate predicate) {
        const qsizetype before = _order.size();
        _order.removeIf([&](const QString &value) {
            if (!predicate(value)) {
                return false;
            }
            _members.remove(value);
            return true;
        });
        return before - _order.size();
    }
    void clear() {
        _order.clear();
        _members.clear();
    }

private:
    QStringList _order;
    QSet<QString> _members;
};

} // namespace vendrel
