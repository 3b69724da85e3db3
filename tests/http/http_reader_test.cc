/*
 * Tests the incremental HTTP reader through Feeder, which owns a reader and a fixed buffer. Feeder
 * appends input, calls QeshHttpReader_Feed repeatedly and resets the reader after each finished
 * message. Every handler call is recorded as a Call with the offered bytes and the done flag. The
 * handler gets begin and end offsets into the buffer and advances *begin past what it takes;
 * untaken bytes are offered again later. The tests cover body framing, invariance under any way of
 * splitting, interim and read-until-close responses, HEAD, absolute-URL targets, chunk holding,
 * refusals and buffer moves.
 */
#include "http/http_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "http/packet.h"

namespace {

// One handler call as the owner saw it.
struct Call {
  // The request path when status_code is -1, otherwise the status code as decimal text.
  std::string path_or_status;
  // The bytes from *begin to end offered in this call, whether or not they were taken.
  std::string bytes;
  // The done value as passed. HeadOnlyResponseHasNoBody shows it can be -1, so it is not a plain
  // boolean.
  int done;
};

// Stands in for a connection: a fixed buffer (never moved) fed piece by
// piece, with the connection's rule of feeding again while bytes are consumed.
class Feeder {
 public:
  // With take 0 the handler leaves every byte untaken until the final call, which exercises the
  // reader's re-offering of held bytes.
  explicit Feeder(int server_side, int take = 1) : take_(take) {
    reader_ = QeshHttpReader_Create(server_side, &Feeder::Handler, this, nullptr);
    // The buffer is sized once and never resized, so pointers the reader keeps into it stay valid
    // across Add calls. Each test's total input must fit in these 1 << 20 bytes.
    buffer_.resize(1 << 20);
  }
  ~Feeder() { QeshHttpReader_Destroy(reader_); }

  // Appends bytes and feeds; returns the first refusal or kQeshHttpReaderOk.
  int Add(const std::string& bytes) {
    memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
    end_ += static_cast<int>(bytes.size());
    // Feeding repeats while bytes are consumed, so several pipelined messages given in one Add are
    // all read.
    while (begin_ < end_) {
      int consumed = 0;
      int pause = 0;
      int result = QeshHttpReader_Feed(reader_, buffer_.data() + begin_, end_ - begin_, &consumed, &pause);
      if (result != kQeshHttpReaderOk) return result;
      begin_ += consumed;
      // No bytes consumed means the reader needs more input. The leftover between begin_ and end_
      // stays and is offered again, after the next Add appends to it.
      if (consumed == 0) break;
      if (reader_->finished) QeshHttpReader_Reset(reader_);  // as a server keeps a connection
    }
    return kQeshHttpReaderOk;
  }
  // Cuts are ascending absolute offsets. For cuts {3, 10} on 12 bytes, the pieces are [0,3),
  // [3,10) and [10,12). A cut at 0 adds an empty piece, which does nothing.
  int AddInPieces(const std::string& bytes, const std::vector<size_t>& cuts) {
    size_t at = 0;
    for (size_t cut : cuts) {
      int result = Add(bytes.substr(at, cut - at));
      if (result != kQeshHttpReaderOk) return result;
      at = cut;
    }
    return Add(bytes.substr(at));
  }

  QeshHttpReader* reader() { return reader_; }
  std::vector<Call> calls;
  // Bytes appended but not yet consumed by the reader.
  int unread() const { return end_ - begin_; }

 private:
  static void Handler(QeshHttpReader*, QeshPacket* head, char* buffer, int* begin, int end, int done,
                      void* user1, void*, int*) {
    auto* self = static_cast<Feeder*>(user1);
    // A status_code of -1 marks a request; the key is then the path, otherwise the status code.
    std::string key = head->status_code == -1 ? std::string(head->path, static_cast<size_t>(head->path_length))
                                              : std::to_string(head->status_code);
    // The final call (done nonzero) always takes its bytes, even with take_ 0, so a message can
    // end.
    bool takes = self->take_ || done;
    self->calls.push_back({key, std::string(buffer + *begin, static_cast<size_t>(end - *begin)), done});
    // Moving *begin to end tells the reader every offered byte was taken.
    if (takes) *begin = end;
  }

  QeshHttpReader* reader_;
  std::vector<char> buffer_;
  int begin_ = 0;
  int end_ = 0;
  int take_;
};

// The body bytes a handler saw over all calls of the first message, and
// whether the message ended.
// A handler that takes nothing is offered the untaken bytes again, so only
// its latest call counts.
std::string Body(const std::vector<Call>& calls, bool* done, int take = 1) {
  // Without a take flag, each call offers all untaken bytes again, so the latest call replaces the
  // body instead of adding to it.
  std::string body;
  *done = false;
  for (const Call& c : calls) {
    // Stops at the first finished message so bytes of later pipelined messages are not mixed in.
    if (*done) break;
    body = take ? body + c.bytes : c.bytes;
    if (c.done) *done = true;
  }
  return body;
}

// Each case runs once with a taking handler and once with a holding one. A request without length
// or coding has no body, and its trailing bytes are not body. For responses the last
// Content-Length wins and chunked beats Content-Length, while requests are refused for those same
// conflicts in RefusalsOfBadInput. A 204 ignores its Content-Length.
TEST(HttpReader, BodyFramingTable) {
  struct Case {
    const char* name;
    int server_side;
    std::string input;
    std::string body;
  } cases[] = {
      {"content-length 0", 1, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", ""},
      {"1.1 without length has no body", 1, "GET /a HTTP/1.1\r\nHost: h\r\n\r\nxyz", ""},
      {"1.0 request without length has none", 1, "GET /a HTTP/1.0\r\n\r\nxyz", ""},
      {"known length", 1, "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"the same content-length twice", 1,
       "POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi", "hi"},
      {"response: last content-length wins", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nhi", "hi"},
      {"response: chunked beats content-length", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
       "Wikipedia"},
      {"chunked in a coding list", 1,
       "POST /a HTTP/1.1\r\nTransfer-Encoding: \r\nTransfer-Encoding: ,chunked \r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "hi"},
      {"chunk extension", 1,
       "POST /a HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "abcdefghijklmnopqrstuvwxyz"},
      {"response 204 has no body", 0, "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", ""},
      {"response with length", 0, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
  };
  for (const Case& c : cases) {
    for (int take : {0, 1}) {
      Feeder feeder(c.server_side, take);
      ASSERT_EQ(feeder.Add(c.input), kQeshHttpReaderOk) << c.name;
      bool done;
      EXPECT_EQ(Body(feeder.calls, &done, take), c.body) << c.name << " take " << take;
      if (!take) {
        // A handler that takes nothing before the end gets the whole body at once.
        ASSERT_FALSE(feeder.calls.empty()) << c.name;
        EXPECT_EQ(feeder.calls.back().bytes, c.body) << c.name;
      }
      // Every case must end its message, even one with an empty body.
      EXPECT_TRUE(done) << c.name;
    }
  }
}

// The input has three pipelined requests: chunked with an extension and a trailer, a
// Content-Length request and one without a body. Every result is summarized as "path=body;" per
// finished message and must equal the same text.
TEST(HttpReader, EveryWayOfSplittingGivesTheSameMessages) {
  const std::string input =
      "POST /one HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nT: 1\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabcdef"
      "GET /three HTTP/1.1\r\nHost: h\r\n\r\n";
  auto summarize = [](const std::vector<Call>& calls, int take) {
    std::string out;
    std::string body;
    for (const Call& c : calls) {
      body = take ? body + c.bytes : c.bytes;
      if (c.done) {
        out += c.path_or_status + "=" + body + ";";
        body.clear();
      }
    }
    return out;
  };
  const std::string expected = "/one=Wikipedia;/two=abcdef;/three=;";
  // Every single cut position, from one byte in to one byte before the end, with both handler
  // kinds.
  for (size_t cut = 1; cut < input.size(); ++cut) {
    for (int take : {0, 1}) {
      Feeder feeder(1, take);
      ASSERT_EQ(feeder.AddInPieces(input, {cut}), kQeshHttpReaderOk) << cut;
      EXPECT_EQ(summarize(feeder.calls, take), expected) << "cut at " << cut << " take " << take;
    }
  }
  // A fixed seed keeps the 50 random splittings the same on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> cuts;
    // Cuts fall every 1 to 7 bytes from offset 0, giving many small pieces that split lines, sizes
    // and CRLFs.
    for (size_t at = 0; at < input.size(); at += 1 + random() % 7) cuts.push_back(at);
    int take = round % 2;
    Feeder feeder(1, take);
    ASSERT_EQ(feeder.AddInPieces(input, cuts), kQeshHttpReaderOk);
    EXPECT_EQ(summarize(feeder.calls, take), expected) << "round " << round;
  }
}

// A 100 Continue reaches no handler. Only the final 200 response is reported, and with its body.
TEST(HttpReader, InterimResponseIsPassedOver) {
  Feeder feeder(0);
  ASSERT_EQ(feeder.Add("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
            kQeshHttpReaderOk);
  ASSERT_EQ(feeder.calls.size(), 1u);
  EXPECT_EQ(feeder.calls[0].path_or_status, "200");
  EXPECT_EQ(feeder.calls[0].bytes, "ok");
}

// An HTTP/1.0 response with no length runs until the connection closes. Its body grows over two
// Adds, done stays false and the reader reports ReadsUntilClose.
TEST(HttpReader, ClientReadsUntilCloseWithoutLength) {
  Feeder feeder(0);
  ASSERT_EQ(feeder.Add("HTTP/1.0 200 OK\r\n\r\nsome"), kQeshHttpReaderOk);
  ASSERT_EQ(feeder.Add(" more"), kQeshHttpReaderOk);
  EXPECT_TRUE(QeshHttpReader_ReadsUntilClose(feeder.reader()));
  bool done;
  EXPECT_EQ(Body(feeder.calls, &done), "some more");
  EXPECT_FALSE(done);
}

TEST(HttpReader, HeadOnlyResponseHasNoBody) {
  Feeder feeder(0);
  // Set before feeding, as for a response to HEAD. The Content-Length of 100 then announces no
  // body, and the one call ends the message with done -1.
  feeder.reader()->head_only = 1;
  ASSERT_EQ(feeder.Add("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), kQeshHttpReaderOk);
  ASSERT_EQ(feeder.calls.size(), 1u);
  EXPECT_EQ(feeder.calls[0].done, -1);
}

TEST(HttpReader, AbsoluteUrlNamingThisServerBecomesItsPath) {
  // Only an absolute URL whose address and port both match own_address and own_port is reduced to
  // its path. A different port or host is left whole, and a matching URL without a path gives an
  // empty path.
  for (auto [target, seen] : {std::pair{"http://10.213.0.1:50123/a/b", "/a/b"},
                              std::pair{"http://10.213.0.1:50124/a/b", "http://10.213.0.1:50124/a/b"},
                              std::pair{"http://10.213.0.9:50123/a", "http://10.213.0.9:50123/a"},
                              std::pair{"http://10.213.0.1:50123", ""}}) {
    Feeder feeder(1);
    // inet_pton stores the address in network byte order in own_address.
    inet_pton(AF_INET, "10.213.0.1", &feeder.reader()->own_address);
    feeder.reader()->own_port = 50123;
    ASSERT_EQ(feeder.Add(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n"), kQeshHttpReaderOk);
    ASSERT_EQ(feeder.calls.size(), 1u);
    EXPECT_EQ(feeder.calls[0].path_or_status, seen) << target;
  }
}

// Each chunk holds three bytes, yet the records come out as 4, 4 and 1. This shows that bytes held
// back from one chunk are joined with the next chunk's bytes before the handler sees them again.
TEST(HttpReader, HeldChunkBytesAreOfferedAgainWithTheNextPiece) {
  // A handler that takes only whole 4-byte records.
  struct Records {
    static void Handler(QeshHttpReader*, QeshPacket*, char* buffer, int* begin, int end, int done,
                        void* user1, void*, int*) {
      auto* seen = static_cast<std::vector<std::string>*>(user1);
      while (end - *begin >= 4) {
        seen->emplace_back(buffer + *begin, 4);
        *begin += 4;
      }
      // On the final call the remainder shorter than a record is taken, so nothing is left behind.
      if (done && end > *begin) seen->emplace_back(buffer + *begin, static_cast<size_t>(end - *begin));
    }
  };
  std::vector<std::string> seen;
  QeshHttpReader* reader = QeshHttpReader_Create(1, Records::Handler, &seen, nullptr);
  std::string input =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n3\r\nghi\r\n0\r\n\r\n";
  int at = 0;
  while (at < static_cast<int>(input.size())) {
    int consumed = 0, pause = 0;
    ASSERT_EQ(QeshHttpReader_Feed(reader, input.data() + at, static_cast<int>(input.size()) - at, &consumed, &pause),
              kQeshHttpReaderOk);
    // The whole input is present, so zero consumed means the message is finished and the loop
    // ends.
    if (consumed == 0) break;
    at += consumed;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"abcd", "efgh", "i"}));
  QeshHttpReader_Destroy(reader);
}

// Each case uses its own Feeder, and Add returns the first refusal the reader gives. The cases
// cover bad start lines, heads and bodies over the limits, and framing that is ambiguous or names
// a coding other than chunked.
TEST(HttpReader, RefusalsOfBadInput) {
  struct Case {
    const char* name;
    std::string input;
    int result;
  } cases[] = {
      {"one-word request line", "GARBAGE\r\n\r\n", kQeshHttpReaderBadHead},
      {"a response sent to the server", "HTTP/1.1 200 OK\r\n\r\n", kQeshHttpReaderBadHead},
      {"head without end", "GET / HTTP/1.1\r\nX: " + std::string(4000, 'a'), kQeshHttpReaderHeadTooBig},
      {"huge content-length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", kQeshHttpReaderBodyTooBig},
      {"negative content-length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", kQeshHttpReaderBadFraming},
      {"endless chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e'), kQeshHttpReaderBadFraming},
      {"endless trailers",
       [] {
         std::string s = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
         for (int i = 0; i < 2000; ++i) s += "X-T: 123456789\r\n";
         return s;
       }(),
       kQeshHttpReaderBadFraming},
      {"huge chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n", kQeshHttpReaderBodyTooBig},
      // Framing two readers could take differently.
      {"two content-lengths that differ",
       "POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nhi", kQeshHttpReaderBadFraming},
      {"content-length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", kQeshHttpReaderBadFraming},
      {"chunked and content-length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", kQeshHttpReaderBadFraming},
      {"coding list not ending in chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", kQeshHttpReaderBadFraming},
      {"a coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       kQeshHttpReaderBadFraming},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       kQeshHttpReaderBadFraming},
      {"a coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       kQeshHttpReaderBadFraming},
      {"a coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       kQeshHttpReaderUnknownCoding},
  };
  for (const Case& c : cases) {
    Feeder feeder(1);
    EXPECT_EQ(feeder.Add(c.input), c.result) << c.name;
  }
  // A head that ends exactly at the limit is still read.
  std::string head = "GET / HTTP/1.1\r\nX: ";
  // The head is padded so that, with its final CRLFCRLF (the 4 subtracted), it is exactly
  // kQeshHttpMaxHead bytes.
  head += std::string(static_cast<size_t>(kQeshHttpMaxHead) - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), static_cast<size_t>(kQeshHttpMaxHead));
  Feeder feeder(1);
  EXPECT_EQ(feeder.Add(head), kQeshHttpReaderOk);
  EXPECT_EQ(feeder.calls.size(), 1u);
}

// The handler sets pause, so the parsed message stays held by the reader after Feed. The bytes are
// then copied elsewhere, and BufferMoved is given the distance between old and new places. The
// path and the Host field must then read from the new copy.
TEST(HttpReader, BufferMoveShiftsTheHeadsPointers) {
  std::vector<Call> calls;
  struct Keep {
    static void Handler(QeshHttpReader*, QeshPacket*, char*, int*, int, int, void*, void*, int* pause) {
      *pause = 1;
    }
  };
  QeshHttpReader* reader = QeshHttpReader_Create(1, Keep::Handler, nullptr, nullptr);
  std::string first = "GET /moved HTTP/1.1\r\nHost: here\r\n\r\n";
  std::string second = first;
  int consumed = 0, pause = 0;
  ASSERT_EQ(QeshHttpReader_Feed(reader, first.data(), static_cast<int>(first.size()), &consumed, &pause),
            kQeshHttpReaderOk);
  // Simulate the connection moving its bytes elsewhere.
  memcpy(second.data(), first.data(), first.size());
  // Overwriting the old bytes makes sure a passing check cannot come from pointers still aimed at
  // the old place.
  memset(first.data(), 'X', first.size());
  QeshHttpReader_BufferMoved(reader, second.data() - first.data());
  EXPECT_STREQ(reader->message->path, "/moved");
  // The field lookup ignores case, so "HOST" finds the "Host" line.
  EXPECT_STREQ(QeshPacket_FieldValue(reader->message, "HOST", 4), "here");
  QeshHttpReader_Destroy(reader);
}

}  // namespace
