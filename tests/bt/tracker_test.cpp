/*
 * Feeds hand-written bencoded replies to a tracker object and checks what they leave behind:
 * counts, interval and messages on the tracker, found peers on the transfer it was given. The
 * parse methods are called directly on strings. One tracker and one transfer serve a whole reply
 * test, so sources add up from one reply to the next, while last_error shows the latest problem.
 * URL, byte-order and peer id helpers are checked beside them.
 */
#include "bt_fixture.h"

namespace nelvo::bt::test {
namespace {

TEST(TrackerTest, AnnounceReplies) {
  tBittorrentTransfer t;
  TBitTorrentTracker tr("http://127.0.0.1:1/announce", &t);
  // With both keys present, the "min interval" of 900 ends up as the interval, not the 1800 of
  // "interval".
  EXPECT_TRUE(tr.parse_announce_reply("d8:intervali1800e12:min intervali900e8:completei3e10:incompletei4e5:peers0:e"));
  EXPECT_EQ(tr.interval, 900);
  EXPECT_EQ(tr.seeders, 3);
  EXPECT_EQ(tr.leechers, 4);

  // A failure reason fails the whole reply, and the interval moves from the 900 set above to 600.
  EXPECT_FALSE(tr.parse_announce_reply("d14:failure reason4:nope5:peers0:e"));
  EXPECT_EQ(tr.tracker_message, "nope");
  EXPECT_EQ(tr.last_error, "Error nope");
  EXPECT_EQ(tr.interval, 600);

  // 13 bytes: two peers, the last byte ignored.
  const std::string compact("\x7F\x00\x00\x02\x1A\xE1\x0A\x00\x00\x05\x00\x50\x09", 13);
  // A compact entry is four address bytes and two port bytes, high byte first: 1A E1 is 6881, 00
  // 50 is 80. The data holds zero bytes, so the string needs its explicit length.
  EXPECT_TRUE(tr.parse_announce_reply("d5:peers13:" + compact + "e"));
  ASSERT_EQ(t.sources.size(), 2u);
  EXPECT_EQ(t.sources[0]->address_text, "127.0.0.2");
  EXPECT_EQ(t.sources[0]->port, 6881);
  EXPECT_EQ(t.sources[1]->address_text, "10.0.0.5");
  EXPECT_EQ(t.sources[1]->port, 80);
  EXPECT_EQ(t.sources[0]->found_by, "Tracker");

  // No "port": port 80. No "ip": the list stops there, the reply still counts.
  const std::string id(20, 'p');
  EXPECT_TRUE(tr.parse_announce_reply("d5:peersld2:ip8:10.0.0.77:peer id20:" + id + "ed7:peer id20:" + id +
                                      "4:porti1ee" + "d2:ip8:10.0.0.87:peer id20:" + id + "eee"));
  ASSERT_EQ(t.sources.size(), 3u);
  EXPECT_EQ(t.sources[2]->address_text, "10.0.0.7");
  EXPECT_EQ(t.sources[2]->port, 80);
  EXPECT_EQ(t.sources[2]->peer_id, id);

  struct Case {
    std::string body;
    std::string error;
  } errors[] = {
      {"", "Invalid Tracker Response; not bencoded metainfo"},
      {"le", "Invalid Tracker Response; metainfo is malformed (not a dictionary)"},
      {"d8:intervali5ee", "Invalid Tracker Response; missing \"peers\" segment"},
  };
  for (const auto& c : errors) {
    EXPECT_FALSE(tr.parse_announce_reply(c.body));
    EXPECT_EQ(tr.last_error, c.error);
  }
  // An entry that is not a dictionary leaves a message, yet the reply still returns true.
  EXPECT_TRUE(tr.parse_announce_reply("d5:peersli1eee"));
  EXPECT_EQ(tr.last_error, "Invalid Tracker Response; info for all peers should be a dictionary");
}

TEST(TrackerTest, ScrapeRepliesAndUrls) {
  tBittorrentTransfer t;
  t.info_hash = std::string(20, 'h');
  TBitTorrentTracker tr("http://Tracker.Example:6969/ANNOUNCE?x=1", &t);
  EXPECT_EQ(tr.host, "tracker.example");
  EXPECT_EQ(tr.port, 6969);
  EXPECT_EQ(UrlPort("http://Tracker.Example/announce"), 80);
  // "ANNOUNCE" is matched whatever its case, and the port and query survive the replacement.
  EXPECT_EQ(ScrapeUrl("http://Tracker.Example:6969/ANNOUNCE?x=1"), "http://Tracker.Example:6969/scrape?x=1");
  EXPECT_EQ(ScrapePath("http://h:1/announce.php?a=b"), "/scrape.php?a=b");
  EXPECT_TRUE(tr.supports_scrape());  // no "/" after "/announce"
  EXPECT_TRUE(TBitTorrentTracker("http://h:1/a/announce", &t).supports_scrape());
  EXPECT_FALSE(TBitTorrentTracker("http://h:1/announce/x", &t).supports_scrape());
  EXPECT_EQ(UrlEncodeBytes("\x01\xff"), "%01%FF");
  EXPECT_EQ(BytesToU32BE(U32ToBytesBE(0x01020304)), 0x01020304u);
  // One byte is too short for a 16-bit value: the result is 0, not 1.
  EXPECT_EQ(BytesToU16BE("\x01"), 0);
  EXPECT_EQ(ClientVersionDigits(), "0014");

  const std::string h = "20:" + t.info_hash;
  EXPECT_TRUE(tr.parse_scrape_reply("d5:filesd" + h + "d8:completei7e10:incompletei8eeee"));
  EXPECT_EQ(tr.seeders, 7);
  EXPECT_EQ(tr.leechers, 8);
  struct Case {
    std::string body, error;
  } cases[] = {
      {"x", "Invalid Tracker Response; not bencoded metainfo"},
      {"i1e", "Invalid Tracker Response; metainfo is malformed (not a dictionary)"},
      {"de", "Error while parsing scrape reply ('files' dictionary missing)"},
      {"d5:filesi1ee", "Error while parsing scrape reply ('files' not an ojectHash)"},
      {"d5:filesd" + h + "de20:" + std::string(20, 'g') + "deee",
       "Error while parsing scrape reply (hash not found...2 files returned by tracker)"},
      {"d5:filesd20:" + std::string(20, 'g') + "deee",
       "Invalid Tracker Scrape Response (doesn't exist infohash key/value)"},
      {"d5:filesd" + h + "i1eee", "Invalid Tracker Scrape Response (hash is not an TObjectHash)"},
  };
  // Two entries are refused by their count even though one has the wanted hash; a single entry
  // with another hash gets its own message.
  for (const auto& c : cases) {
    EXPECT_FALSE(tr.parse_scrape_reply(c.body)) << c.body;
    EXPECT_EQ(tr.last_error, c.error);
  }
}

TEST(TrackerTest, ClientNames) {
  auto id = [](std::string head) {
    // Peer ids are 20 bytes, so short heads are padded; a 19-byte id is reported as plain
    // "Unknown".
    head.resize(20, 'x');
    return head;
  };
  struct Case {
    std::string peer_id, name;
  } cases[] = {
      {id("-KZ0014-"), "KZAR 0.0.1.4"},
      {id("-QQ1234-"), "Unknown (QQ 1.2.3.4)"},
      {id("-UT1820-"), "\xB5Torrent 1.8.2.0"},
      {id("-BOWA0C"), "BitsOnWheels 1.03"},
      {id("M4-3-6--"), "BitTorrent 4.3.6"},
      {id("T03I----"), "BitTornado 0.3.I"},
      {id("AZ2500BT"), "BitTyrant"},
      {id("XBT054"), "XBT 0.5.4"},
      {id("exbc\x01\x2ALORD"), "BitLord 1.2"},
      {id(std::string("exbc\0\x2A", 6)), "BitComet 0.42"},
      {id("\x01\x2ARS"), "Rufus 1.4.2"},
      {std::string(8, '\0') + "xxxxxxxxUDP0", "BitComet UDP"},
      {std::string(19, 'x'), "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerIdToClientName(c.peer_id), c.name) << c.peer_id;
  // Shareaza: bytes 17-20 are bytes 16..13 XOR bytes 1..4.
  std::string s = "ABCDEFGHIJKLMNOP";
  // For k = 0 this appends 'P' XOR 'A', or 0x11. The indexes stay within the first 16 bytes, so
  // the growing string does not affect them.
  for (int k = 0; k < 4; ++k) s += static_cast<char>(s[15 - k] ^ s[k]);
  EXPECT_EQ(PeerIdToClientName(s), "Shareaza");
  const std::string unknown = id("?unknown");
  EXPECT_EQ(PeerIdToClientName(unknown), "Unknown (" + unknown + ")");
}

}  // namespace
}  // namespace nelvo::bt::test
