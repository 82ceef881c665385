/*
 * Publishes this member's account of the sequence check to one Kafka topic, and on a second thread
 * reads that topic back and merges every run's records into the group's figures. A commit calls
 * prepare(), which queues an account, then ready() until its outcome is known; publishNow() queues
 * one and waits. Both go through send(), which numbers the records, and answer(), where resolve()
 * turns delivery reports into one result per publish. The publishing state has no lock and belongs
 * to the calling thread; delivery_.lock guards the reports, and lock_ guards what the reading
 * thread shares with figures(), catchUp() and problem().
 */
#include "account/GroupAccount.h"

#include <utility>

#include "account/AccountTopic.h"
#include "process/ConsoleLines.h"

namespace {

// Wall-clock time, since it is written into records and other members compare it with their own
// clock to tell whether a run is recent. The waits below use steady_clock instead, which a clock
// change does not move.
int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stops at the first property rejected. Those before it stay set, so the caller must drop the
// configuration on false.
bool setAll(RdKafka::Conf &conf,
            const std::vector<std::pair<std::string, std::string>> &properties,
            std::string *problem) {
  std::string errstr;
  for (const auto &[name, value] : properties) {
    if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      *problem = "property " + name + ": " + errstr;
      return false;
    }
  }
  return true;
}

// The partitions of `topic`, as the cluster answers through `client`; 0
// where it does not.
int partitionCount(RdKafka::Handle &client, const std::string &topic,
                   std::string *problem) {
  std::string errstr;
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(&client, topic, nullptr, errstr));
  if (!handle) {
    *problem = errstr;
    return 0;
  }
  // metadata() allocates the result and leaves it to the caller to delete. It is wrapped before
  // the error check so that every return frees it; on failure the pointer stays null.
  RdKafka::Metadata *raw = nullptr;
  const RdKafka::ErrorCode err =
      client.metadata(false, handle.get(), &raw,
                      static_cast<int>(GroupAccount::kWaitLimit.count()));
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  if (err != RdKafka::ERR_NO_ERROR) {
    *problem = "cannot describe topic " + topic + ": " + RdKafka::err2str(err);
    return 0;
  }
  for (const RdKafka::TopicMetadata *one : *metadata->topics()) {
    // The request can succeed while the topic itself carries an error, so that error is looked at
    // before its partitions are counted.
    if (one->topic() == topic && one->err() != RdKafka::ERR_NO_ERROR) {
      *problem = "cannot describe topic " + topic + ": " +
                 RdKafka::err2str(one->err());
      return 0;
    }
    if (one->topic() == topic) {
      return static_cast<int>(one->partitions()->size());
    }
  }
  *problem = "topic " + topic + " not found";
  return 0;
}

} // namespace

// Runs inside the clients' own poll and consume calls, so on the publishing thread or the reading
// one. noteProblem() takes lock_, hence neither client may be polled with lock_ held.
void GroupAccount::Events::event_cb(RdKafka::Event &event) {
  if (event.type() == RdKafka::Event::EVENT_ERROR && event.fatal()) {
    account_.noteProblem(RdKafka::err2str(event.err()) + ": " + event.str());
  }
}

// Called from the producer's poll(). The opaque pointer is no address but the record's number, as
// send() cast it. A failed record counts as answered too; its number also goes into `failed`,
// marked as refused where the error is one of authorization, which sending again does not cure.
void GroupAccount::Delivery::dr_cb(RdKafka::Message &message) {
  std::lock_guard<std::mutex> hold(lock);
  const auto number =
      static_cast<int64_t>(reinterpret_cast<uintptr_t>(message.msg_opaque()));
  answered = std::max(answered, number);
  if (message.err() != RdKafka::ERR_NO_ERROR) {
    const RdKafka::ErrorCode err = message.err();
    failed[number] = {message.errstr(),
                      err == RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED ||
                          err == RdKafka::ERR_CLUSTER_AUTHORIZATION_FAILED};
  }
}

// The merge is built from settings_, not from the parameter, which has been moved from by then.
// This needs settings_ to be declared before merge_ in the class, as members are initialized in
// that order.
GroupAccount::GroupAccount(GroupAccountSettings settings, SequenceCheck &check)
    : settings_(std::move(settings)), check_(check),
      merge_(settings_.topic, check.settings().key == SequenceKey::Telescope,
             check.settings().modulus, settings_.latenessMs) {}

// Each step needs the one before: the producer's handle creates the topic, the reader then finds
// its partitions, and a first publish tests the way there. The thread starts last, so a null
// return at an earlier step destroys an account with no thread to join.
std::unique_ptr<GroupAccount> GroupAccount::start(GroupAccountSettings settings,
                                                  SequenceCheck &check,
                                                  std::string *problem) {
  std::unique_ptr<GroupAccount> account(
      new GroupAccount(std::move(settings), check));
  const GroupAccountSettings &s = account->settings_;
  std::unique_ptr<RdKafka::Conf> produced = accountClientConf(
      s.brokers, s.member + "-account", s.extraProperties, problem);
  if (!produced ||
      !setAll(*produced,
              {{"acks", "all"},
               {"enable.idempotence", "true"},
               {"linger.ms", "0"},
               {"message.max.bytes", std::to_string(2 * kMaxAccountBytes)}},
              problem)) {
    return nullptr;
  }
  std::string errstr;
  // The clients keep these pointers and call them later. Both callbacks are members declared
  // before producer_ and reader_, so they are destroyed after the clients that use them.
  if (produced->set("dr_cb", &account->delivery_, errstr) !=
          RdKafka::Conf::CONF_OK ||
      produced->set("event_cb", &account->events_, errstr) !=
          RdKafka::Conf::CONF_OK) {
    *problem = errstr;
    return nullptr;
  }
  // create() copies the configuration.
  account->producer_.reset(RdKafka::Producer::create(produced.get(), errstr));
  if (!account->producer_) {
    *problem = "cannot make the account's producer: " + errstr;
    return nullptr;
  }
  if (!ensureAccountTopic(account->producer_->c_ptr(), s.accountTopic,
                          kWaitLimit, problem)) {
    *problem = "cannot create topic " + s.accountTopic + ": " + *problem;
    return nullptr;
  }
  // The reader takes the topic's partitions itself: it joins no group
  // and commits nothing (the group id is one the client must have).
  std::unique_ptr<RdKafka::Conf> read = accountClientConf(
      s.brokers, s.member + "-account", s.extraProperties, problem);
  if (!read || !setAll(*read,
                       {{"group.id", s.group},
                        {"enable.auto.commit", "false"},
                        {"enable.auto.offset.store", "false"},
                        {"fetch.message.max.bytes",
                         std::to_string(2 * kMaxAccountBytes)},
                        // Records are merged as they come: a few MB
                        // fetched ahead is enough.
                        {"queued.max.messages.kbytes", "16384"},
                        // A fetch at the topic's end comes back within
                        // this, records or not. The stop waits for the
                        // last accounts to be read: with the default of
                        // 500 ms that took about half a second.
                        {"fetch.wait.max.ms", "100"}},
                       problem)) {
    return nullptr;
  }
  if (read->set("event_cb", &account->events_, errstr) !=
      RdKafka::Conf::CONF_OK) {
    *problem = errstr;
    return nullptr;
  }
  account->reader_.reset(RdKafka::KafkaConsumer::create(read.get(), errstr));
  if (!account->reader_) {
    *problem = "cannot make the account's reader: " + errstr;
    return nullptr;
  }
  const int partitions =
      partitionCount(*account->reader_, s.accountTopic, problem);
  if (partitions == 0) {
    return nullptr;
  }
  std::vector<RdKafka::TopicPartition *> assigned;
  // Reading starts at the oldest record still kept, not at a committed offset, so that the
  // accounts of runs begun before this one, or already over, enter the merge as well.
  for (int p = 0; p < partitions; ++p) {
    assigned.push_back(RdKafka::TopicPartition::create(
        s.accountTopic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  const RdKafka::ErrorCode err = account->reader_->assign(assigned);
  // assign() keeps a copy of the list, so the entries are freed here whether it succeeded or not.
  RdKafka::TopicPartition::destroy(assigned);
  if (err != RdKafka::ERR_NO_ERROR) {
    *problem =
        "cannot read topic " + s.accountTopic + ": " + RdKafka::err2str(err);
    return nullptr;
  }
  // A first account, of nothing yet: the topic takes this member's
  // records (its leader known, the producer's id given), or the reason is
  // told now.
  if (!account->publishNow(nullptr, /*final=*/false, problem)) {
    // publishNow() sets refused_, through resolve(), when the cluster denied the write. That ends
    // the start; any other failure, such as no answer in time, is only noted.
    if (account->refused_) {
      return nullptr;
    }
    // A cluster slow to answer now may answer later: the ranges wait for
    // the next account.
    account->noteProblem(*problem);
  }
  check.keepForAccounts();
  // The thread holds a plain pointer. It stays good when the unique_ptr is handed to the caller,
  // because the object does not move, and the destructor joins the thread before any member goes.
  account->thread_ = std::thread([raw = account.get()] { raw->read(); });
  return account;
}

// The order matters: the reader is closed only once its thread has left the loop, which takes
// about one 50 ms consume and any merge under way. After a failed start there may be no thread,
// reader or producer, so each is checked.
GroupAccount::~GroupAccount() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  if (reader_) {
    reader_->close();
  }
  if (producer_) {
    // Nothing is waited for any more: the last account was answered, or
    // its wait is over.
    producer_->purge(RdKafka::Producer::PURGE_QUEUE |
                     RdKafka::Producer::PURGE_INFLIGHT);
    // Purged records still get a delivery report, and only a poll hands it over. It is done here,
    // while delivery_ still exists.
    producer_->poll(0);
  }
}

// A source is kept whole or dropped whole, and a later, smaller one may still fit. With 990000
// ranges kept, a source of 20000 would make 1010000 and is dropped, setting cut_; one of 5000
// after it makes 995000 and is kept. The cut mark makes every reader's figures inexact.
void GroupAccount::keepForNext(std::vector<ReportedSequence::Source> ranges) {
  for (ReportedSequence::Source &source : ranges) {
    if (rangesKept_ + source.ranges.size() > kMaxRangesKept) {
      cut_ = true;
      continue;
    }
    rangesKept_ += source.ranges.size();
    kept_.push_back(std::move(source));
  }
}

bool GroupAccount::send(const rd_kafka_topic_partition_list_t *offsets,
                        bool final, std::string *problem,
                        const std::map<int32_t, int64_t> &endsAtStop,
                        int64_t *last) {
  // The ranges taken from the check now live only in this account, so each way out of send() must
  // hand them on: to unanswered_ when queued, to kept_ when not.
  Account account = accountOf(check_.takeAccount(), settings_.group,
                              settings_.topic, settings_.member, settings_.run);
  account.publishedMs = epochMs();
  account.intervalMs = settings_.intervalMs;
  account.latenessMs = settings_.latenessMs;
  account.final = final;
  account.cut = cut_;
  for (ReportedSequence::Source &source : kept_) {
    account.sources.push_back(std::move(source));
  }
  kept_.clear();
  rangesKept_ = 0;
  tellEndsAtStop(account, endsAtStop);
  // Offsets are matched to the account by partition number; a partition without one in the list
  // keeps what it had.
  if (offsets != nullptr) {
    for (AccountPartition &partition : account.partitions) {
      for (int i = 0; i < offsets->cnt; ++i) {
        if (offsets->elems[i].partition == partition.partition) {
          partition.committed = offsets->elems[i].offset;
        }
      }
    }
  }
  const int64_t first = nextNumber_;
  // produce() copies the key and value (RK_MSG_COPY); the answers come to
  // the delivery callback at later polls, in the records' order.
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  // Numbers run on from one publish to the next and are used up even by a record that produce()
  // rejects. With nextNumber_ at 7, three records get 7, 8 and 9, the publish is 7 to 9, and the
  // next begins at 10. All go to partition 0, which gives them one order and lets the reader
  // follow a single offset.
  forEachAccountValue(account, first, [&](const std::string &value) {
    err = producer_->produce(
        settings_.accountTopic, 0, RdKafka::Producer::RK_MSG_COPY,
        const_cast<char *>(value.data()), value.size(), settings_.run.data(),
        settings_.run.size(), 0,
        reinterpret_cast<void *>(static_cast<uintptr_t>(nextNumber_++)));
    return err == RdKafka::ERR_NO_ERROR;
  });
  // The sources are moved out only now, after the values have been written from them.
  Publish publish{first, nextNumber_ - 1, std::move(account.sources)};
  if (err != RdKafka::ERR_NO_ERROR) {
    // The records queued before this one are answered later (as one
    // publish that failed); the ranges go again with the next publish, and
    // the merge takes them once.
    *problem = "cannot publish to topic " + settings_.accountTopic + ": " +
               RdKafka::err2str(err);
    keepForNext(std::move(publish.ranges));
    return false;
  }
  // Cleared only once every record is queued; after a failed produce() the mark stays for the next
  // account.
  cut_ = false;
  *last = publish.last;
  unanswered_.push_back(std::move(publish));
  return true;
}

// Polls before taking the lock: poll() runs dr_cb() on this same thread, which takes
// delivery_.lock itself, and a std::mutex cannot be locked twice by one thread.
void GroupAccount::resolve() {
  producer_->poll(0);
  std::lock_guard<std::mutex> hold(delivery_.lock);
  // Publishes stand here in number order and reports come in that order too, so once the last
  // record of the front one is answered, all of its records are.
  while (!unanswered_.empty() &&
         delivery_.answered >= unanswered_.front().last) {
    Publish &publish = unanswered_.front();
    std::string reason;
    // Finds the first failure at or after the publish's first record. For a publish of 7 to 9 with
    // record 8 failed, the search from 7 gives 8, which is within 9, so the whole publish failed;
    // a failure at 10 belongs to a later one.
    const auto failed = delivery_.failed.lower_bound(publish.first);
    if (failed != delivery_.failed.end() && failed->first <= publish.last) {
      reason = failed->second.first;
      refused_ = refused_ || failed->second.second;
    }
    // Erases from the very start, not from publish.first, so that failures of records whose
    // publish send() gave up halfway go as well.
    delivery_.failed.erase(delivery_.failed.begin(),
                           delivery_.failed.upper_bound(publish.last));
    if (!reason.empty()) {
      keepForNext(std::move(publish.ranges));
    }
    answers_[publish.last] = reason;
    unanswered_.pop_front();
  }
}

std::optional<bool> GroupAccount::answer(int64_t last, std::string *problem) {
  resolve();
  const auto found = answers_.find(last);
  if (found == answers_.end()) {
    return std::nullopt;
  }
  const bool delivered = found->second.empty();
  if (!delivered) {
    *problem = "cannot publish to topic " + settings_.accountTopic + ": " +
               found->second;
  }
  // Drops the answers of earlier publishes along with this one, so that answers nobody asked for
  // do not pile up. Publishes must therefore be asked for in the order they were sent.
  answers_.erase(answers_.begin(), std::next(found));
  return delivered;
}

// gated_ is cleared first and send() sets it only on success. Record numbers start at 1, so 0 can
// stand for no publish, and ready() then says false, which holds the commit back.
void GroupAccount::prepare(const rd_kafka_topic_partition_list_t &offsets) {
  std::string problem;
  gated_ = 0;
  if (!send(&offsets, /*final=*/false, &problem, {}, &gated_)) {
    noteProblem(problem);
  }
}

bool GroupAccount::overdue() const {
  return check_.rangesForAccount() >= kPublishAtRanges;
}

// Unset means ask again. Once an answer is given gated_ returns to 0, so a true is given once per
// prepare() and further calls say false.
std::optional<bool> GroupAccount::ready() {
  if (gated_ == 0) {
    return false;
  }
  std::string problem;
  const std::optional<bool> answered = answer(gated_, &problem);
  if (answered && !*answered) {
    noteProblem(problem);
  }
  if (answered) {
    gated_ = 0;
  }
  return answered;
}

// Sends once and never again by itself. On a timeout or an interruption the publish stays in
// unanswered_: a later resolve() settles it, and its ranges go with the next account if it failed.
bool GroupAccount::publishNow(const rd_kafka_topic_partition_list_t *offsets,
                              bool final, std::string *problem,
                              const std::map<int32_t, int64_t> &endsAtStop,
                              const Interruption *interruption) {
  int64_t last = 0;
  if (!send(offsets, final, problem, endsAtStop, &last)) {
    return false;
  }
  const auto limit = kWaitLimit;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until &&
         (interruption == nullptr || !interruption->happened())) {
    // Waits at most 50 ms for reports, so an interruption is noticed about that soon.
    producer_->poll(50);
    if (const std::optional<bool> answered = answer(last, problem)) {
      return *answered;
    }
  }
  *problem = "no answer from topic " + settings_.accountTopic + " within " +
             std::to_string(limit.count() / 1000) + " s";
  return false;
}

void GroupAccount::read() {
  AccountReader records;
  auto merged = std::chrono::steady_clock::now();
  while (!stopping_) {
    // The short wait bounds how long stopping_ and mergeNow_ go unseen while no records come.
    std::unique_ptr<RdKafka::Message> message(reader_->consume(50));
    if (message->err() == RdKafka::ERR_NO_ERROR) {
      // The view points into the message's own buffer and holds only as long as `message` does.
      const std::string_view value(
          static_cast<const char *>(message->payload()), message->len());
      std::string problem;
      if (std::optional<Account> account = records.read(value, &problem)) {
        merge_.add(std::move(*account));
      }
      std::lock_guard<std::mutex> hold(lock_);
      // Moves on even for a record that gave no account, or catchUp() would wait for it in vain.
      // It is set after the merge has taken the record, so an offset counted here is one already
      // added.
      nextOffset_ = std::max(nextOffset_, message->offset() + 1);
      readTo_.notify_all();
    } else if (message->err() != RdKafka::ERR__TIMED_OUT &&
               message->err() != RdKafka::ERR__PARTITION_EOF) {
      noteProblem("cannot read topic " + settings_.accountTopic + ": " +
                  message->errstr());
    }
    bool now;
    {
      // The request is read and cleared under one lock, so one made just after is left for the
      // next round.
      std::lock_guard<std::mutex> hold(lock_);
      now = mergeNow_;
      mergeNow_ = false;
    }
    if (now || std::chrono::steady_clock::now() >= merged + kMergeEvery) {
      merged = std::chrono::steady_clock::now();
      merge();
    }
  }
}

// The figures are worked out before lock_ is taken, so callers of figures() do not wait for it;
// merge_ needs no lock, as only the reading thread uses it once started.
void GroupAccount::merge() {
  GroupFigures figures = merge_.figures(epochMs());
  figures.group = settings_.group;
  std::lock_guard<std::mutex> hold(lock_);
  // Applied under the lock, so a merge that ends after catchUp() gave up cannot call the figures
  // exact again.
  figures.exact = figures.exact && !shortAtStop_;
  figures_ = std::move(figures);
  ++merges_;
  readTo_.notify_all();
}

std::optional<GroupFigures> GroupAccount::figures() const {
  std::lock_guard<std::mutex> hold(lock_);
  return figures_;
}

void GroupAccount::catchUp(const Interruption &interruption) {
  // One deadline for both waits below, taken before the query so that the query's time counts
  // against it.
  const auto until = std::chrono::steady_clock::now() + kStopWaitLimit;
  int64_t low = 0, high = 0;
  const RdKafka::ErrorCode err = reader_->query_watermark_offsets(
      settings_.accountTopic, 0, &low, &high,
      static_cast<int>(kStopWaitLimit.count()));
  if (err != RdKafka::ERR_NO_ERROR) {
    noteProblem("cannot read topic " + settings_.accountTopic + ": " +
                RdKafka::err2str(err));
  }
  // wait_for() releases this lock while it waits; without that the reading thread could not store
  // its progress.
  std::unique_lock<std::mutex> hold(lock_);
  // Looked at every 50 ms, for a Ctrl-C.
  auto waitFor = [&](auto done) {
    while (!done() && !interruption.happened() &&
           std::chrono::steady_clock::now() < until) {
      readTo_.wait_for(hold, std::chrono::milliseconds(50));
    }
  };
  if (err == RdKafka::ERR_NO_ERROR) {
    // The high watermark is the offset the next record will get. If the last record is at 41,
    // `high` is 42, and nextOffset_ becomes 42 once that record is read.
    waitFor([&] { return nextOffset_ >= high; });
  }
  // One merge more, of everything read.
  const uint64_t before = merges_;
  // Any merge that ends after this will do, even one already running: the same thread adds and
  // merges, so what nextOffset_ counts is in it.
  mergeNow_ = true;
  waitFor([&] { return merges_ > before; });
  if (merges_ == before ||
      (err == RdKafka::ERR_NO_ERROR && nextOffset_ < high)) {
    // What the report says of the group is then short of the last
    // accounts, and stays so whatever the reader merges later.
    shortAtStop_ = true;
    if (figures_) {
      figures_->exact = false;
    }
    // noteProblem() takes lock_ itself, so it must be released first.
    hold.unlock();
    noteProblem("not every account was read within " +
                std::to_string(kStopWaitLimit.count() / 1000) +
                " s at the stop: the group's figures are short of the last");
  }
}

// The first problem is said once; the figures go on from what can be
// read, the member's own stale in them.
void GroupAccount::noteProblem(const std::string &problem) {
  {
    // The lock covers only the test and the store, so that no thread waits on it while the line is
    // printed.
    std::lock_guard<std::mutex> hold(lock_);
    if (!problem_.empty()) {
      return;
    }
    problem_ = problem;
  }
  printErrorLine("The group's account: " + problem);
}

std::string GroupAccount::problem() const {
  std::lock_guard<std::mutex> hold(lock_);
  return problem_;
}
