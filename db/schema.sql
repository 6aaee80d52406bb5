-- Velinor database schema (MariaDB 10.11 / MySQL compatible).
--
-- Every table the server reads or writes. scripts/db loads this file on every
-- start, into an empty database and into one that already holds data alike, so
-- every statement here is idempotent: CREATE TABLE IF NOT EXISTS only, nothing
-- is dropped or truncated, and no row is seeded. A column added later must come
-- as ALTER TABLE ... ADD COLUMN IF NOT EXISTS so that existing databases pick it
-- up on their next start.
--
-- sql_mode: the server sets the session sql_mode to 'NO_ENGINE_SUBSTITUTION'
-- (non-strict, and without ONLY_FULL_GROUP_BY) on every connection it opens.
--   * Every value the query builder writes travels as a quoted text, and the
--     back-office and chat forms routinely leave fields blank. A blank text
--     written to an integer column must read back as 0, as the callers expect
--     (flags, counters, ids "0 = none"), instead of failing the whole statement
--     as strict mode would.
--   * The city report groups by a few columns and selects others; that needs
--     ONLY_FULL_GROUP_BY off. Its satisfaction rate divides by a count that may
--     be 0 and must yield NULL, so ERROR_FOR_DIVISION_BY_ZERO is off as well.
--   * Non-strict mode would also cut an over-long text silently; text columns
--     are therefore sized so that nothing the forms or the chat send is cut
--     (MEDIUMTEXT for message bodies and contents, TEXT for long lists and
--     headers, generous VARCHARs elsewhere).
--
-- Conventions:
--   * Rows are read back as texts; NULL reads as the empty text. Text columns
--     are NOT NULL DEFAULT '' so that a partial INSERT always works.
--   * Date columns hold the text 'YYYY-MM-DD HH:MM:SS' written by the server
--     (VARCHAR(19)): reports and the message records compare them with client
--     texts such as a bare 'YYYY-MM-DD', and forms may write them back blank,
--     so they stay texts and compare as texts. Day keys 'YYYY-MM-DD' are
--     VARCHAR(10), hour keys CHAR(2).
--   * Integer columns are those the server only ever fills with digits (ids,
--     counters, flags, kinds); flags default to their "normal" state, counters
--     to 0.
--   * Opaque identifiers compared byte for byte (session tokens, hub client ids)
--     use a binary collation.

SET NAMES utf8mb4;

-- ---------------------------------------------------------------------------
-- Tenants and agents
-- ---------------------------------------------------------------------------

-- One row per tenant; created by the sign-up together with its owner account,
-- first chat-window configuration and knowledge category.
CREATE TABLE IF NOT EXISTS `business` (
  `id`             INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_name`  VARCHAR(255) NOT NULL DEFAULT '',
  `logo`           VARCHAR(512) NOT NULL DEFAULT '/static/uploadfile/headimg/business.jpg',
  `category_id`    INT UNSIGNED NOT NULL DEFAULT 0,
  `create_time`    VARCHAR(19)  NOT NULL DEFAULT '',
  -- 0 disables the tenant; anything else is active
  `status`         TINYINT      NOT NULL DEFAULT 1,
  -- 1 once the real-name authentication is approved (set by the reviewers)
  `authentication` TINYINT      NOT NULL DEFAULT 0,
  -- 1 company, 2 individual; decides which documents the authentication needs
  `business_type`  INT          NOT NULL DEFAULT 0,
  -- raised on every tenant check that finds the tenant enabled
  `yes_chat`       INT UNSIGNED NOT NULL DEFAULT 0,
  -- how far yes_chat may grow before the authentication is approved
  `max_chat`       INT UNSIGNED NOT NULL DEFAULT 1000,
  -- 'no', or the comma-separated domains where the chat window may be embedded;
  -- new tenants are not restricted until a domain is recorded for them
  `check_domain`   VARCHAR(2048) NOT NULL DEFAULT 'no',
  -- client address of the sign-up request
  `ip`             VARCHAR(64)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Verification codes mailed before an agent is added; the newest unused code
-- of an address (highest id, status 1) is the one accepted.
CREATE TABLE IF NOT EXISTS `email_code` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `email`       VARCHAR(255) NOT NULL DEFAULT '',
  `code`        INT UNSIGNED NOT NULL DEFAULT 0,
  `ip`          VARCHAR(64)  NOT NULL DEFAULT '',
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  -- 1 unused, 0 consumed by an agent creation
  `status`      TINYINT      NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_email_status` (`email`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Agents (user_type 1), robot entries (3) and the further kind 4.
CREATE TABLE IF NOT EXISTS `business_user` (
  `id`              INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`     INT UNSIGNED NOT NULL DEFAULT 0,
  -- log-in name: the e-mail address of a human agent
  `username`        VARCHAR(255) NOT NULL DEFAULT '',
  -- Argon2id in libsodium's string form; lower-case hex MD5 on rows whose owner
  -- has not logged in since (replaced at the next log-in)
  `password`        VARCHAR(255) NOT NULL DEFAULT '',
  `nickname`        VARCHAR(255) NOT NULL DEFAULT '',
  `headimg`         VARCHAR(512) NOT NULL DEFAULT '/static/uploadfile/headimg/business.jpg',
  -- unique over all rows when not empty (checked by the server; blanks repeat)
  `email`           VARCHAR(255) NOT NULL DEFAULT '',
  `user_type`       INT          NOT NULL DEFAULT 1,
  `status`          TINYINT      NOT NULL DEFAULT 1,
  -- 1 on the tenant's owner account; never NULL, deletion compares it with !=
  `is_supper`       TINYINT      NOT NULL DEFAULT 0,
  -- '1' takes visitors, '0' does not; empty on an account that never logged in,
  -- which the visitor side counts as reachable while the agent is connected
  `online`          VARCHAR(4)   NOT NULL DEFAULT '',
  `client_id`       VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `token`           VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `device_id`       VARCHAR(255) NOT NULL DEFAULT '',
  `device_push`     TINYINT      NOT NULL DEFAULT 0,
  `last_login_ip`   VARCHAR(64)  NOT NULL DEFAULT '',
  `last_login_time` VARCHAR(19)  NOT NULL DEFAULT '',
  `create_time`     VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_token` (`token`),
  KEY `idx_username` (`username`),
  KEY `idx_email` (`email`),
  KEY `idx_business_type_status` (`business_id`, `user_type`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Databases created before: the wider password column. The log-in name of every
-- account but robot entries is unique across all tenants (log-in finds the
-- account by it); a robot's name only among its tenant's robots, and it may
-- equal a person's. The generated columns hold the name where the rule applies
-- and NULL elsewhere (NULLs never collide); invisible, so rows read with * and
-- the answers built from them stay as they were.
ALTER TABLE `business_user`
  MODIFY COLUMN `password` VARCHAR(255) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS `login_name` VARCHAR(255)
    AS (IF(`user_type` = 3, NULL, `username`)) PERSISTENT INVISIBLE,
  ADD COLUMN IF NOT EXISTS `robot_name` VARCHAR(255)
    AS (IF(`user_type` = 3, `username`, NULL)) PERSISTENT INVISIBLE,
  ADD UNIQUE KEY IF NOT EXISTS `uniq_login_name` (`login_name`),
  ADD UNIQUE KEY IF NOT EXISTS `uniq_robot_name` (`business_id`, `robot_name`);

-- Unix seconds of the session token's latest use (written at most once a
-- minute); a token unused for token_ttl_h hours has ended. Invisible, so rows
-- read with * and the answers built from them stay as they were. A row written
-- without it counts as used when written: the sessions of a database created
-- before this column run from the column's arrival.
ALTER TABLE `business_user`
  ADD COLUMN IF NOT EXISTS `token_used` BIGINT UNSIGNED NOT NULL DEFAULT (UNIX_TIMESTAMP())
    INVISIBLE AFTER `token`;

-- One row per successful log-in.
CREATE TABLE IF NOT EXISTS `log_login` (
  `id`               INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`      INT UNSIGNED NOT NULL DEFAULT 0,
  `business_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `username`         VARCHAR(255) NOT NULL DEFAULT '',
  `ip`               VARCHAR(64)  NOT NULL DEFAULT '',
  `create_time`      VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`),
  KEY `idx_business_user_id` (`business_user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Log-in asks whether a user name has logged in from an address before.
ALTER TABLE `log_login` ADD INDEX IF NOT EXISTS `idx_username_ip` (`username`, `ip`);

-- Chat-window configurations (the config_id / business_chat_id of the pages).
CREATE TABLE IF NOT EXISTS `business_chat` (
  `id`                  INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`         INT UNSIGNED NOT NULL DEFAULT 0,
  `web_title`           VARCHAR(255) NOT NULL DEFAULT '',
  `company`             VARCHAR(255) NOT NULL DEFAULT '',
  `company_logo`        VARCHAR(512) NOT NULL DEFAULT '',
  `welcome`             TEXT         NOT NULL DEFAULT '',
  -- prefix of generated visitor names
  `nickname`            VARCHAR(255) NOT NULL DEFAULT '',
  -- 2 same agent again, 3 least busy, anything else random
  `customer_distribute` INT          NOT NULL DEFAULT 1,
  -- 4 with an address in unline_email: offline messages go by e-mail
  `unline_type`         INT          NOT NULL DEFAULT 0,
  `unline_email`        VARCHAR(255) NOT NULL DEFAULT '',
  -- business_user id of the robot entry; kept as text because empty means
  -- "no robot service" and a blank form must not turn into a robot id
  `robot`               VARCHAR(32)  NOT NULL DEFAULT '',
  `robot_chat`          TINYINT      NOT NULL DEFAULT 0,
  -- comma-separated words that ask for a human agent
  `people_words`        TEXT         NOT NULL DEFAULT '',
  -- 0 ignores people_words
  `people_auto`         TINYINT      NOT NULL DEFAULT 1,
  `people_tips`         TINYINT      NOT NULL DEFAULT 0,
  `status`              TINYINT      NOT NULL DEFAULT 1,
  `create_time`         VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_status` (`business_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The offline mailbox of a chat-window configuration, one row per configuration:
-- the address a confirmation code was last mailed to, the code's digest, and
-- whether the address was confirmed. Offline messages are mailed only while
-- `confirmed` is 1 and `email` is still the configuration's unline_email; a
-- new address starts unconfirmed.
CREATE TABLE IF NOT EXISTS `business_chat_mailbox` (
  `id`               INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_chat_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `business_id`      INT UNSIGNED NOT NULL DEFAULT 0,
  `email`            VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  -- HMAC-SHA256 hex of the pending code; empty once used or void
  `code_digest`      CHAR(64)     CHARACTER SET ascii NOT NULL DEFAULT '',
  -- wrong guesses of the pending code
  `wrong`            INT UNSIGNED NOT NULL DEFAULT 0,
  `confirmed`        TINYINT      NOT NULL DEFAULT 0,
  -- when the pending code was mailed, and when the address was confirmed
  `create_time`      VARCHAR(19)  NOT NULL DEFAULT '',
  `confirm_time`     VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_business_chat_id` (`business_chat_id`),
  KEY `idx_business_id` (`business_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Tenant settings, at most one row per tenant.
CREATE TABLE IF NOT EXISTS `business_set` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id` INT UNSIGNED NOT NULL DEFAULT 0,
  -- 1 switches the log-in IP allow-list on
  `ips_start`   TINYINT      NOT NULL DEFAULT 0,
  `ips`         TEXT         NOT NULL DEFAULT '',
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_business_id` (`business_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Skill groups: named lists of agents a chat window can be restricted to.
CREATE TABLE IF NOT EXISTS `business_technique` (
  `id`                INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`       INT UNSIGNED NOT NULL DEFAULT 0,
  `title`             VARCHAR(255) NOT NULL DEFAULT '',
  -- business_user ids separated by ','
  `business_user_ids` TEXT         NOT NULL DEFAULT '',
  `status`            TINYINT      NOT NULL DEFAULT 1,
  `create_time`       VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- ---------------------------------------------------------------------------
-- Visitors and conversations
-- ---------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS `chat_visiter` (
  `id`                    INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`           INT UNSIGNED NOT NULL DEFAULT 0,
  -- the agent the visitor last wrote to; empty (NULL) until the first message
  `business_user_id`      INT UNSIGNED NULL DEFAULT NULL,
  `nickname`              VARCHAR(255) NOT NULL DEFAULT '',
  `headimg`               VARCHAR(512) NOT NULL DEFAULT '',
  -- 1 normal, 2 blacklisted
  `status`                TINYINT      NOT NULL DEFAULT 1,
  `create_time`           VARCHAR(19)  NOT NULL DEFAULT '',
  `ip`                    VARCHAR(64)  NOT NULL DEFAULT '',
  -- the page the visitor is on, as its window names it (an http(s) address,
  -- else the Referer of the first request), and that page's title
  `from_url`              TEXT         NOT NULL DEFAULT '',
  `from_title`            VARCHAR(255) NOT NULL DEFAULT '',
  -- User-Agent of the first request: an unbounded header
  `header`                TEXT         NOT NULL DEFAULT '',
  -- channel code as the page sends it ('1' computer ... '7' weibo)
  `source_id`             VARCHAR(32)  NOT NULL DEFAULT '1',
  `province`              VARCHAR(128) NOT NULL DEFAULT '',
  -- the city of the geolocation
  `ip_addr`               VARCHAR(128) NOT NULL DEFAULT '',
  -- JSON text of the geolocation's detail record
  `addinfo`               TEXT         NOT NULL DEFAULT '',
  `online`                TINYINT      NOT NULL DEFAULT 0,
  -- the stamp (microseconds, see chatVisiter::PresenceStamp) of the event that
  -- last set `online`: a departure written late never undoes a newer message
  `online_stamp`          BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `unread`                INT UNSIGNED NOT NULL DEFAULT 0,
  -- Unix seconds of the last stored message; 0 = never wrote
  `update_time`           INT UNSIGNED NOT NULL DEFAULT 0,
  -- JSON text of the last stored message record
  `message`               MEDIUMTEXT   NOT NULL DEFAULT '',
  `is_delete`             TINYINT      NOT NULL DEFAULT 0,
  `tel`                   VARCHAR(64)  NOT NULL DEFAULT '',
  `realname`              VARCHAR(255) NOT NULL DEFAULT '',
  -- 0 = no group
  `chat_visiter_group_id` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_business_delete` (`business_id`, `is_delete`),
  KEY `idx_business_user` (`business_id`, `business_user_id`),
  KEY `idx_group` (`chat_visiter_group_id`),
  KEY `idx_update_time` (`update_time`),
  -- the province report: one pass over the tenant's part of this index
  KEY `idx_business_province` (`business_id`, `province`),
  -- the back office's visitor search: the status and group filters have an
  -- index that starts with the tenant's live rows (idx_business_delete serves
  -- the default order by id and narrows the "contains" filters, and
  -- idx_business_user the agent). Nothing here holds update_time or the
  -- online flag beyond idx_update_time: every message rewrites both, and each
  -- index over them is one more write per message. The order by activity
  -- sorts the tenant's live rows instead.
  KEY `idx_business_status` (`business_id`, `is_delete`, `status`),
  KEY `idx_business_group` (`business_id`, `is_delete`, `chat_visiter_group_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE INDEX IF NOT EXISTS `idx_business_province` ON `chat_visiter` (`business_id`, `province`);
CREATE INDEX IF NOT EXISTS `idx_business_status` ON `chat_visiter` (`business_id`, `is_delete`, `status`);
CREATE INDEX IF NOT EXISTS `idx_business_group` ON `chat_visiter` (`business_id`, `is_delete`, `chat_visiter_group_id`);
-- Databases that got the activity key: it cost a write per message.
DROP INDEX IF EXISTS `idx_business_online` ON `chat_visiter`;
ALTER TABLE `chat_visiter`
  ADD COLUMN IF NOT EXISTS `online_stamp` BIGINT UNSIGNED NOT NULL DEFAULT 0 AFTER `online`;
ALTER TABLE `chat_visiter`
  ADD COLUMN IF NOT EXISTS `from_title` VARCHAR(255) NOT NULL DEFAULT '' AFTER `from_url`;

CREATE TABLE IF NOT EXISTS `chat_visiter_group` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `title`       VARCHAR(255) NOT NULL DEFAULT '',
  `status`      TINYINT      NOT NULL DEFAULT 1,
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per chat message. receive_type 1: visitor -> agent (send_id is a
-- chat_visiter id, receive_id a business_user id); 2: agent -> visitor.
CREATE TABLE IF NOT EXISTS `chat_message` (
  `id`                    INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`           INT UNSIGNED NOT NULL DEFAULT 0,
  `business_technique_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `business_chat_id`      INT UNSIGNED NOT NULL DEFAULT 0,
  -- visitor client id '|' agent client id (or robot id)
  `client_id`             VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `send_id`               INT UNSIGNED NOT NULL DEFAULT 0,
  `send_nickname`         VARCHAR(255) NOT NULL DEFAULT '',
  `send_headimg`          VARCHAR(512) NOT NULL DEFAULT '',
  `receive_id`            INT UNSIGNED NOT NULL DEFAULT 0,
  `receive_nickname`      VARCHAR(255) NOT NULL DEFAULT '',
  `receive_headimg`       VARCHAR(512) NOT NULL DEFAULT '',
  `receive_type`          TINYINT      NOT NULL DEFAULT 1,
  -- 'text', 'image', 'file', 'audio', 'video' or whatever the page sends
  `message_type`          VARCHAR(32)  NOT NULL DEFAULT 'text',
  `message`               MEDIUMTEXT   NOT NULL DEFAULT '',
  -- 1 once retracted or deleted in the back office
  `deletes`               TINYINT      NOT NULL DEFAULT 0,
  `source_id`             VARCHAR(32)  NOT NULL DEFAULT '1',
  `create_time`           VARCHAR(19)  NOT NULL DEFAULT '',
  -- the sender's own id for the message (1-64 of [A-Za-z0-9_-]), NULL when it
  -- gave none: a send tried again after a lost answer finds its first copy
  `client_msg_id`         VARCHAR(64)  CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_business_deletes` (`business_id`, `deletes`),
  KEY `idx_send` (`send_id`, `receive_type`),
  -- One message per sender and client id: a retry never stores it twice (rows
  -- without a client id never collide, NULLs differ). It cannot replace
  -- idx_send: within a sender it orders by client id, not by message id, and
  -- the visit count looks up a visitor's previous message by id per message.
  UNIQUE KEY `uk_send_client_msg` (`send_id`, `receive_type`, `client_msg_id`),
  KEY `idx_receive` (`receive_id`, `receive_type`),
  KEY `idx_client_id` (`client_id`),
  -- the message records' date range, within the tenant's shown rows. The
  -- other filters (source, type, the visitor's name) narrow the tenant's rows
  -- of idx_business_deletes: every message is inserted into each key of this
  -- table, and a key per rarely used filter made each message dearer than
  -- the records page gained.
  KEY `idx_business_time` (`business_id`, `deletes`, `create_time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE INDEX IF NOT EXISTS `idx_business_time` ON `chat_message` (`business_id`, `deletes`, `create_time`);
-- Databases that got the per-filter keys.
DROP INDEX IF EXISTS `idx_business_source` ON `chat_message`;
DROP INDEX IF EXISTS `idx_business_type` ON `chat_message`;
DROP INDEX IF EXISTS `idx_send_nickname` ON `chat_message`;
DROP INDEX IF EXISTS `idx_receive_nickname` ON `chat_message`;
-- Databases made before the client ids.
ALTER TABLE `chat_message`
  ADD COLUMN IF NOT EXISTS `client_msg_id` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin
    NULL DEFAULT NULL AFTER `create_time`,
  ADD UNIQUE INDEX IF NOT EXISTS `uk_send_client_msg` (`send_id`, `receive_type`, `client_msg_id`);

-- One row per rating request; score 0 until the visitor answers 1..5.
CREATE TABLE IF NOT EXISTS `chat_comment` (
  `id`               INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `client_id`        VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `business_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `visiter_id`       INT UNSIGNED NOT NULL DEFAULT 0,
  `business_id`      INT UNSIGNED NOT NULL DEFAULT 0,
  `score`            TINYINT      NOT NULL DEFAULT 0,
  `create_time`      VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  -- one rating request per chat and agent, also when two arrive at once
  UNIQUE KEY `uk_client_user` (`client_id`, `business_user_id`),
  KEY `idx_visiter_id` (`visiter_id`),
  KEY `idx_business_id` (`business_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Databases made before the key was unique.
ALTER TABLE `chat_comment` DROP INDEX IF EXISTS `idx_client_user`,
  ADD UNIQUE INDEX IF NOT EXISTS `uk_client_user` (`client_id`, `business_user_id`);

-- ---------------------------------------------------------------------------
-- Robot
-- ---------------------------------------------------------------------------

-- Robot entries: added directly, or mirrored from knowledge entries of kind 1.
CREATE TABLE IF NOT EXISTS `chat_robot` (
  `id`                    INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`           INT UNSIGNED NOT NULL DEFAULT 0,
  `title`                 VARCHAR(255) NOT NULL DEFAULT '',
  `content`               MEDIUMTEXT   NOT NULL DEFAULT '',
  `create_time`           VARCHAR(19)  NOT NULL DEFAULT '',
  -- source knowledge entry of a mirrored row; empty (NULL) for direct entries
  `business_knowledge_id` INT UNSIGNED NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  -- the tenant's page and the robot's index, newest first (InnoDB keys end in
  -- the primary key)
  KEY `idx_business` (`business_id`),
  KEY `idx_business_title` (`business_id`, `title`),
  KEY `idx_knowledge` (`business_knowledge_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Databases made before.
CREATE INDEX IF NOT EXISTS `idx_business` ON `chat_robot` (`business_id`);

-- Chatbot API accounts and their daily quota; rows are maintained by hand.
CREATE TABLE IF NOT EXISTS `chat_tuling` (
  `id`        INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `status`    TINYINT      NOT NULL DEFAULT 1,
  `keys`      VARCHAR(255) NOT NULL DEFAULT '',
  `uid`       VARCHAR(255) NOT NULL DEFAULT '',
  `maxtimes`  INT          NOT NULL DEFAULT 0,
  -- signed: an account restored with maxtimes 0 is written back as -1
  `lefttimes` INT          NOT NULL DEFAULT 0,
  -- day of the last call, 'YYYY-MM-DD'; empty on an unused account
  `dates`     VARCHAR(10)  NOT NULL DEFAULT '',
  `response`  MEDIUMTEXT   NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_status` (`status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- ---------------------------------------------------------------------------
-- Statistics
-- ---------------------------------------------------------------------------

-- Daily counters per tenant. The unique key lets the counters be raised with
-- INSERT ... ON DUPLICATE KEY UPDATE without losing concurrent increments or
-- creating a second row for one day.
CREATE TABLE IF NOT EXISTS `statistics_chat` (
  `id`            INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`   INT UNSIGNED NOT NULL DEFAULT 0,
  `dates`         VARCHAR(10)  NOT NULL DEFAULT '',
  `create_time`   VARCHAR(19)  NOT NULL DEFAULT '',
  `visiter_sums`  INT UNSIGNED NOT NULL DEFAULT 0,
  `business_sums` INT UNSIGNED NOT NULL DEFAULT 0,
  `new_visiter`   INT UNSIGNED NOT NULL DEFAULT 0,
  `old_visiter`   INT UNSIGNED NOT NULL DEFAULT 0,
  `vister`        INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_business_dates` (`business_id`, `dates`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Counters per tenant, day, hour key, province and city; same upsert use.
-- province/city are as wide as chat_visiter.province/ip_addr they copy.
CREATE TABLE IF NOT EXISTS `statistics_city` (
  `id`            INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`   INT UNSIGNED NOT NULL DEFAULT 0,
  `province`      VARCHAR(128) NOT NULL DEFAULT '',
  `city`          VARCHAR(128) NOT NULL DEFAULT '',
  `dates`         VARCHAR(10)  NOT NULL DEFAULT '',
  `times`         CHAR(2)      NOT NULL DEFAULT '',
  `visiter_sums`  INT UNSIGNED NOT NULL DEFAULT 0,
  `chat_sums`     INT UNSIGNED NOT NULL DEFAULT 0,
  `comment_times` INT UNSIGNED NOT NULL DEFAULT 0,
  `comment_score` INT UNSIGNED NOT NULL DEFAULT 0,
  `create_time`   VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_slot` (`business_id`, `dates`, `times`, `province`, `city`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- ---------------------------------------------------------------------------
-- Content managed by the tenants
-- ---------------------------------------------------------------------------

-- Knowledge categories; type 1 (robot knowledge), 2 (shared), 3 (personal).
-- The category written at sign-up has neither type nor parent (both 0).
CREATE TABLE IF NOT EXISTS `business_knowledgecate` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `pid`         INT UNSIGNED NOT NULL DEFAULT 0,
  `type`        INT          NOT NULL DEFAULT 0,
  `title`       VARCHAR(255) NOT NULL DEFAULT '',
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`),
  KEY `idx_pid` (`pid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `business_knowledge` (
  `id`                        INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`               INT UNSIGNED NOT NULL DEFAULT 0,
  `business_knowledgecate_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `type`                      INT          NOT NULL DEFAULT 0,
  `business_user_id`          INT UNSIGNED NOT NULL DEFAULT 0,
  `title`                     VARCHAR(255) NOT NULL DEFAULT '',
  -- alternative titles separated by '|'
  `title_extra`               TEXT         NOT NULL DEFAULT '',
  `content`                   MEDIUMTEXT   NOT NULL DEFAULT '',
  `sort`                      INT          NOT NULL DEFAULT 0,
  `create_time`               VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  -- the tenant's pages and the agents' view read in "sort desc,id desc" order,
  -- stopping at the page's end (also with a kind or a common category named)
  KEY `idx_business_sort` (`business_id`, `sort`),
  -- the duplicate check of an added entry; a category's count and the refusal
  -- to delete a category that holds entries
  KEY `idx_business_cate_title` (`business_id`, `business_knowledgecate_id`, `title`),
  -- a rare category's page
  KEY `idx_cate` (`business_knowledgecate_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Databases made before: the category key grows the title.
ALTER TABLE `business_knowledge` DROP INDEX IF EXISTS `idx_business_cate`,
  ADD INDEX IF NOT EXISTS `idx_business_sort` (`business_id`, `sort`),
  ADD INDEX IF NOT EXISTS `idx_business_cate_title` (`business_id`, `business_knowledgecate_id`, `title`);

-- Navigation tabs of the chat window; types 3 opens url, 4 shows content.
CREATE TABLE IF NOT EXISTS `business_navigation` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `title`       VARCHAR(255) NOT NULL DEFAULT '',
  `types`       INT          NOT NULL DEFAULT 0,
  `url`         VARCHAR(2048) NOT NULL DEFAULT '',
  `content`     MEDIUMTEXT   NOT NULL DEFAULT '',
  `status`      TINYINT      NOT NULL DEFAULT 1,
  `sort`        INT          NOT NULL DEFAULT 0,
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_status` (`business_id`, `status`),
  -- the visitor's tabs: shown ones in their order, without sorting
  KEY `idx_business_status_sort` (`business_id`, `status`, `sort`),
  -- the duplicate check of an added tab
  KEY `idx_business_title` (`business_id`, `title`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Databases made before these keys.
ALTER TABLE `business_navigation`
  ADD INDEX IF NOT EXISTS `idx_business_status_sort` (`business_id`, `status`, `sort`),
  ADD INDEX IF NOT EXISTS `idx_business_title` (`business_id`, `title`);

-- Quick questions under a tab; types 1 answers with content, others open url.
CREATE TABLE IF NOT EXISTS `business_question` (
  `id`                     INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`            INT UNSIGNED NOT NULL DEFAULT 0,
  `business_navigation_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `title`                  VARCHAR(255) NOT NULL DEFAULT '',
  `types`                  INT          NOT NULL DEFAULT 0,
  `url`                    VARCHAR(2048) NOT NULL DEFAULT '',
  `content`                MEDIUMTEXT   NOT NULL DEFAULT '',
  `status`                 TINYINT      NOT NULL DEFAULT 1,
  `create_time`            VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`),
  KEY `idx_navigation` (`business_navigation_id`),
  KEY `idx_business_title` (`business_id`, `title`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE INDEX IF NOT EXISTS `idx_business_title` ON `business_question` (`business_id`, `title`);

-- Leave-message form fields; types is a text ('radio', 'checkbox', 'select'
-- need extra; anything else is free text).
CREATE TABLE IF NOT EXISTS `business_fields` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `title`       VARCHAR(255) NOT NULL DEFAULT '',
  `types`       VARCHAR(32)  NOT NULL DEFAULT '',
  -- choices separated by '|'
  `extra`       TEXT         NOT NULL DEFAULT '',
  `isneed`      TINYINT      NOT NULL DEFAULT 0,
  `status`      TINYINT      NOT NULL DEFAULT 1,
  `sort`        INT          NOT NULL DEFAULT 0,
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`),
  -- the back-office list's order ("sort asc,id desc") read off the index
  KEY `idx_business_sort` (`business_id`, `sort`, `id` DESC),
  KEY `idx_business_title` (`business_id`, `title`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE `business_fields`
  ADD INDEX IF NOT EXISTS `idx_business_sort` (`business_id`, `sort`, `id` DESC),
  ADD INDEX IF NOT EXISTS `idx_business_title` (`business_id`, `title`);

-- Leave-message templates: a name and the ids of their fields.
CREATE TABLE IF NOT EXISTS `business_msgtpl` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `title`       VARCHAR(255) NOT NULL DEFAULT '',
  -- business_fields ids separated by ','
  `fields_ids`  TEXT         NOT NULL DEFAULT '',
  `status`      TINYINT      NOT NULL DEFAULT 1,
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`),
  KEY `idx_business_title` (`business_id`, `title`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE INDEX IF NOT EXISTS `idx_business_title` ON `business_msgtpl` (`business_id`, `title`);

-- Submitted leave messages; content is the JSON array of {key, val} answers.
CREATE TABLE IF NOT EXISTS `chat_leavemsg` (
  `id`               INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`      INT UNSIGNED NOT NULL DEFAULT 0,
  `visiter_id`       INT UNSIGNED NOT NULL DEFAULT 0,
  `visiter_nickname` VARCHAR(255) NOT NULL DEFAULT '',
  `msgtpl_title`     VARCHAR(255) NOT NULL DEFAULT '',
  `content`          MEDIUMTEXT   NOT NULL DEFAULT '',
  `deletes`          TINYINT      NOT NULL DEFAULT 0,
  `read`             TINYINT      NOT NULL DEFAULT 0,
  `create_time`      VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  -- the list, newest first, and its count
  KEY `idx_business_deletes` (`business_id`, `deletes`),
  -- the list's unread count, from the index alone
  KEY `idx_business_unread` (`business_id`, `deletes`, `read`),
  KEY `idx_visiter_id` (`visiter_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE INDEX IF NOT EXISTS `idx_business_unread` ON `chat_leavemsg` (`business_id`, `deletes`, `read`);

-- ---------------------------------------------------------------------------
-- Platform administration
-- ---------------------------------------------------------------------------

-- Real-name authentication submissions, one row per tenant. Approval
-- (authentication_state 1, fail_reason) is written by the platform's reviewers.
CREATE TABLE IF NOT EXISTS `admin_authentication` (
  `id`                   INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`          INT UNSIGNED NOT NULL DEFAULT 0,
  `business_name`        VARCHAR(255) NOT NULL DEFAULT '',
  `business_type`        INT          NOT NULL DEFAULT 0,
  `host`                 VARCHAR(1024) NOT NULL DEFAULT '',
  `id_card`              VARCHAR(64)  NOT NULL DEFAULT '',
  -- references of uploaded images
  `card_head`            VARCHAR(1024) NOT NULL DEFAULT '',
  `card_back`            VARCHAR(1024) NOT NULL DEFAULT '',
  `license`              VARCHAR(1024) NOT NULL DEFAULT '',
  `authentication_state` TINYINT      NOT NULL DEFAULT 0,
  `fail_reason`          TEXT         NOT NULL DEFAULT '',
  `category_id`          INT UNSIGNED NOT NULL DEFAULT 228,
  `create_time`          VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_business_id` (`business_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Platform notices, written outside the server; business_id 0 = every tenant.
CREATE TABLE IF NOT EXISTS `admin_notice` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `category_id` INT UNSIGNED NOT NULL DEFAULT 227,
  `status`      TINYINT      NOT NULL DEFAULT 1,
  `title`       VARCHAR(255) NOT NULL DEFAULT '',
  `content`     MEDIUMTEXT   NOT NULL DEFAULT '',
  `is_alert`    TINYINT      NOT NULL DEFAULT 0,
  `sort`        INT          NOT NULL DEFAULT 0,
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_list` (`status`, `category_id`, `business_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Feedback from agents to the platform.
CREATE TABLE IF NOT EXISTS `admin_feedback` (
  `id`               INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `business_id`      INT UNSIGNED NOT NULL DEFAULT 0,
  `business_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `category_id`      INT UNSIGNED NOT NULL DEFAULT 226,
  `title`            VARCHAR(255) NOT NULL DEFAULT '',
  `content`          MEDIUMTEXT   NOT NULL DEFAULT '',
  `is_handle`        TINYINT      NOT NULL DEFAULT 0,
  `create_time`      VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_business_id` (`business_id`),
  KEY `idx_user_title` (`business_user_id`, `title`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Donations, written outside the server and answered whole.
CREATE TABLE IF NOT EXISTS `admin_donate` (
  `id`          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name`        VARCHAR(255) NOT NULL DEFAULT '',
  `money`       VARCHAR(32)  NOT NULL DEFAULT '',
  `content`     TEXT         NOT NULL DEFAULT '',
  `create_time` VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Platform settings served to the pages: name -> value for active rows of a
-- group above 0. Names may repeat (the later row wins), so no unique key.
CREATE TABLE IF NOT EXISTS `config` (
  `id`     INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name`   VARCHAR(255) NOT NULL DEFAULT '',
  `value`  TEXT         NOT NULL DEFAULT '',
  `group`  INT          NOT NULL DEFAULT 0,
  `status` TINYINT      NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
