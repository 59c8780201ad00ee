// What a quote client and its record module agree on, declared once for
// both: the order of the domestic streams with their record classes, and
// the C function tables the record modules publish in capsules.
#pragma once

#include <Python.h>

#include <cstddef>

namespace quote_tables {

// The record modules of the domestic and the foreign quote client.
inline constexpr const char* kDomesticRecords = "quvo.quote.vorlen";
inline constexpr const char* kForeignRecords = "quvo.quote.kaspel";

// The domestic streams, in the order of the client's state and of the
// record module's classes and function table.
enum Stream : int { kTrade = 0, kHighLow, kBeforeTrade, kOpen, kIndex, kBidOffer, kBeforeBidOffer };
inline constexpr size_t kStreamCount = 7;

// The classes of quvo.quote.vorlen for one stream: its record and the
// result of its query, with their documentation texts.
struct StreamClasses {
  Stream stream;
  const char* record;
  const char* doc;
  const char* response;
  const char* response_doc;
};

inline constexpr StreamClasses kStreamClasses[kStreamCount] = {
    {kTrade, "DTickDataTrade", "即時成交價量", "DTickDataTradeResponse", "成交價量查詢回覆物件"},
    {kHighLow, "DTickDataHighLow", "即時最高最低價", "DTickDataHighLowResponse",
     "最高最低價查詢回覆物件"},
    {kBeforeTrade, "DTickDataBeforeTrade", "試撮成交價量", "DTickDataBeforeTradeResponse",
     "試撮成交價量查詢回覆物件"},
    {kOpen, "DTickDataOpen", "開盤價", "DTickDataOpenResponse", "開盤價查詢回覆物件"},
    {kIndex, "DIndexData", "指數", "DIndexDataResponse", "指數查詢回覆物件"},
    {kBidOffer, "DTickDataBidOffer", "五檔買賣價量", "DTickDataBidOfferResponse",
     "五檔買賣價量查詢回覆物件"},
    {kBeforeBidOffer, "DTickDataBeforeBidOffer", "試撮五檔買賣價量",
     "DTickDataBeforeBidOfferResponse", "試撮五檔買賣價量查詢回覆物件"},
};

// True when entry i of `table` is about stream i, for every i: a table
// keyed by stream checks itself with this in a static_assert.
template <class Entry, size_t N>
constexpr bool in_stream_order(const Entry (&table)[N]) {
  if (N != kStreamCount) return false;
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(table[i].stream) != i) return false;
  return true;
}
static_assert(in_stream_order(kStreamClasses));

// A C function table published as a capsule: the capsule is the module's
// attribute `attr`, named "<module>.<attr>".
struct CapsuleName {
  const char* module;
  const char* attr;
  const char* name;
};

// quvo.quote.vorlen: the record of a stream holding `fields` (a new list the
// record takes over). New reference, or null with an exception set. GIL held.
struct StreamRecordTable {
  PyObject* (*make)(int stream, PyObject* fields);
};
inline constexpr CapsuleName kStreamRecordCapsule = {kDomesticRecords, "_stream_records",
                                                     "quvo.quote.vorlen._stream_records"};

// quvo.quote.kaspel: the FContract of a list of at least seven fields. New
// reference, or null with an exception set. GIL held.
struct ContractTable {
  PyObject* (*make)(PyObject* fields);
};
inline constexpr CapsuleName kContractCapsule = {kForeignRecords, "_contracts",
                                                 "quvo.quote.kaspel._contracts"};

}  // namespace quote_tables
