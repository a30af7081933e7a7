#!/usr/bin/python3
"""Checks what a soak left: every job archived once with its outcome, and every fax and
mail received exactly once.

Usage: check_archive.py BACKUP OUTBOX MAILBOX FAX_TITLES MAIL_TITLES [KILLS]
  FAX_TITLES and MAIL_TITLES are comma-separated job titles ("" for none); a fax is known by
  the title in its reference header, a mail by its subject. Exit status 1 on any problem.
  KILLS is a log of "SECONDS ROAD" lines (fax or mail), one per program killed. A job that
  went out twice because its program was killed after the server had taken it, before the
  program could record that, was handled as it must be (at least once, never lost): such a
  repeat is reported but is no problem. Any other repeat is.
"""
import configparser
import email
import email.policy
import glob
import json
import os
import sys


def archived_tickets(backup, problems):
    titles = {}
    for ticket in sorted(glob.glob(os.path.join(backup, "*.ini"))):
        parser = configparser.ConfigParser(interpolation=None, strict=False)
        parser.optionxform = str.lower
        try:
            parser.read(ticket, encoding="latin-1")
            info, status = parser["information"], parser["Status"]
        except (configparser.Error, KeyError) as error:
            problems.append(f"{ticket}: torn ticket ({error})")
            continue
        title = info.get("faxtitle", "?")
        titles[title] = titles.get(title, 0) + 1
        if status.get("faxprogress") != "100" or status.get("infax", "0") != "0":
            problems.append(f"{ticket}: archived without its outcome ({dict(status)})")
        base = ticket[:-4]
        for extension in (".apf", ".txt"):
            if not os.path.exists(base + extension):
                problems.append(f"{base}{extension} missing from the archive")
    return titles


# A program records the server's answer within milliseconds; a kill this long after the
# server took a job can only have come before that record.
KILL_WINDOW_SECONDS = 2.0


def faxes_sent(outbox):
    """Title -> the times the server took each copy (the record is written as it takes it)."""
    sent = {}
    for record in glob.glob(os.path.join(outbox, "*.json")):
        with open(record) as file:
            data = json.load(file)
        if data.get("outcome") == "sent":
            title = data.get("header", {}).get("FaxTitle")
            sent.setdefault(title, []).append(os.path.getmtime(record))
    return sent


def mails_received(mailbox, problems):
    received = {}
    for path in glob.glob(os.path.join(mailbox, "*.eml")):
        with open(path, "rb") as file:
            message = email.message_from_binary_file(file, policy=email.policy.default)
        pictures = [part for part in message.walk()
                    if (part.get_filename() or "").endswith(".gif")
                    and part.get_content().startswith(b"GIF8")]
        if not pictures:
            problems.append(f"{path}: a mail without its pictures")
        subject = str(message["Subject"])
        received.setdefault(subject, []).append(os.path.getmtime(path))
    return received


def read_kills(path):
    kills = []
    if path:
        with open(path) as file:
            for line in file:
                seconds, road = line.split()
                kills.append((float(seconds), road))
    return kills


def repeat_after_kill(road, times, kills):
    """How each earlier copy was followed by a kill of its road, or None when one was not."""
    reasons = []
    for taken in sorted(times)[:-1]:
        after = [k - taken for k, r in kills if r == road and 0 <= k - taken <= KILL_WINDOW_SECONDS]
        if not after:
            return None
        reasons.append(f"taken {min(after):.3f} s before the {road} program was killed")
    return reasons


def main():
    backup, outbox, mailbox = sys.argv[1:4]
    fax_titles = [t for t in sys.argv[4].split(",") if t]
    mail_titles = [t for t in sys.argv[5].split(",") if t]
    problems = []
    archived = archived_tickets(backup, problems)
    faxes = faxes_sent(outbox)
    mails = mails_received(mailbox, problems) if os.path.isdir(mailbox) else {}
    kills = read_kills(sys.argv[6] if len(sys.argv) > 6 else None)
    repeats = 0
    for road, titles, sent in (("fax", fax_titles, faxes), ("mail", mail_titles, mails)):
        for title in titles:
            if archived.get(title) != 1:
                problems.append(f"{title}: {archived.get(title, 0)} archived tickets")
            times = sent.get(title, [])
            if len(times) == 1:
                continue
            reasons = repeat_after_kill(road, times, kills) if times else None
            if reasons is None:
                problems.append(f"{title}: {road} sent {len(times)} times")
            else:
                repeats += 1
                print(f"check: {title}: {road} sent {len(times)} times, the first copy "
                      + "; ".join(reasons) + " (sent again, as it must be)")
    jobs = len(fax_titles) + len(mail_titles)
    if sum(archived.values()) != jobs:
        problems.append(f"{sum(archived.values())} tickets archived for {jobs} jobs")
    for problem in problems:
        print("check:", problem)
    print(f"check: {jobs} jobs, {sum(map(len, faxes.values()))} faxes and "
          f"{sum(map(len, mails.values()))} mails received, {repeats} sent again after a kill, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
