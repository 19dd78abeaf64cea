// The AppleScripts that drive Mail: the shared prelude and the ten scripts, carried as text and
// handed to `osascript` on its standard input. Every text a script takes from a mail is cleaned
// of the three separators before it is written, so a subject or a body cannot shift the fields
// after it. Times travel as whole seconds relative to the script's own start.
//
// UNTESTED until run on a Mac: Linux has no Mail app and no osascript, so these texts are
// checked here only for their contracts (names, separators, archive names, error numbers and
// texts); the daemon's side is tested against a stand-in that answers the same contracts.

#include "orbrand_connectors/applemail.hpp"

namespace orbrand_connectors::applemail {
namespace {

// Handlers are called through "my" because a bare call inside a tell block would go to Mail.
// found() takes "number:header" and cuts by length, so a colon in the header survives: "4711:a:b"
// has head length 5, and text from 6 on gives "a:b". The number is tried in each box before the
// slower header search; an id without a leading number is searched as a header whole, and no hit
// raises 1404. cleanList() cleans the whole list in one pass, joined by character 28, and goes
// item by item when the count comes back different, as with {""}, which splits to nothing.
constexpr std::string_view prelude_text = R"applescript(-- Orbrand's handlers for Mail.
property RS : character id 30
property FS : character id 31
property LS : character id 29
property archiveNames : {"Archive", "Arkiv", "Archives", "Arkivert", "All Mail", "Alle e-poster", "[Gmail]/All Mail", "[Gmail]/Alle e-poster"}

on joined(theList, separator)
	set saved to AppleScript's text item delimiters
	set AppleScript's text item delimiters to separator
	set theText to theList as text
	set AppleScript's text item delimiters to saved
	return theText
end joined

on split(theText, separator)
	if theText is "" then return {}
	set saved to AppleScript's text item delimiters
	set AppleScript's text item delimiters to separator
	set theItems to text items of theText
	set AppleScript's text item delimiters to saved
	return theItems
end split

on clean(theText)
	if theText is missing value then return ""
	set theText to theText as text
	set theText to my joined(my split(theText, RS), " ")
	set theText to my joined(my split(theText, FS), " ")
	return my joined(my split(theText, LS), " ")
end clean

on cleanList(theList)
	set marker to character id 28
	set plain to {}
	repeat with anItem in theList
		if contents of anItem is missing value then
			set end of plain to ""
		else
			set end of plain to (contents of anItem) as text
		end if
	end repeat
	set cleaned to my split(my clean(my joined(plain, marker)), marker)
	if (count of cleaned) is (count of plain) then return cleaned
	set cleaned to {}
	repeat with anItem in plain
		set end of cleaned to my clean(contents of anItem)
	end repeat
	return cleaned
end cleanList

on isWhole(theText)
	if theText is "" then return false
	repeat with aCharacter in characters of theText
		if "0123456789" does not contain (contents of aCharacter) then return false
	end repeat
	return true
end isWhole

on inboxes()
	tell application "Mail"
		set boxes to mailboxes of inbox
		if boxes is {} then set boxes to {inbox}
	end tell
	return boxes
end inboxes

on archiveOf(theAccount)
	tell application "Mail"
		repeat with theName in my archiveNames
			if exists mailbox (contents of theName) of theAccount then return mailbox (contents of theName) of theAccount
		end repeat
	end tell
	return missing value
end archiveOf

on archives()
	set boxes to {}
	tell application "Mail"
		repeat with theAccount in (every account whose enabled is true)
			set theBox to my archiveOf(theAccount)
			if theBox is not missing value then set end of boxes to theBox
		end repeat
	end tell
	return boxes
end archives

on found(theId)
	set parts to my split(theId, ":")
	set mailId to missing value
	set messageId to theId
	if (count of parts) > 1 and my isWhole(item 1 of parts) then
		try
			set mailId to (item 1 of parts) as integer
			set headLength to (length of (item 1 of parts)) + 1
			if (length of theId) > headLength then
				set messageId to text (headLength + 1) thru -1 of theId
			else
				set messageId to ""
			end if
		end try
	end if
	set boxes to (my inboxes()) & (my archives())
	tell application "Mail"
		if mailId is not missing value then
			repeat with theBox in boxes
				set hits to (messages of theBox whose id is mailId)
				if hits is not {} then return item 1 of hits
			end repeat
		end if
		if messageId is not "" then
			repeat with theBox in boxes
				with timeout of 300 seconds
					set hits to (messages of theBox whose message id is messageId)
				end timeout
				if hits is not {} then return item 1 of hits
			end repeat
		end if
	end tell
	error "There is no message " & theId & " in the inbox or the archive." number 1404
end found

on idOf(theMessage)
	tell application "Mail"
		set theNumber to id of theMessage
		set theHeader to message id of theMessage
	end tell
	if theHeader is missing value then set theHeader to ""
	return (theNumber as text) & ":" & theHeader
end idOf

on addresses(theRecipients)
	set out to {}
	tell application "Mail"
		repeat with theRecipient in theRecipients
			set end of out to my clean(address of theRecipient)
		end repeat
	end tell
	return out
end addresses

on ageOf(theDate, theNow)
	if theDate is missing value then return ""
	return ((theDate - theNow) as integer) as text
end ageOf

on shown(theMessage, theNow, accountName)
	tell application "Mail"
		set theSender to sender of theMessage
		set theSubject to subject of theMessage
		set theDate to date received of theMessage
		if read status of theMessage then
			set theUnread to "0"
		else
			set theUnread to "1"
		end if
		set theTo to my addresses(to recipients of theMessage)
		set theCc to my addresses(cc recipients of theMessage)
		set theCount to count of mail attachments of theMessage
	end tell
	return my joined({my idOf(theMessage), my clean(theSender), my clean(theSubject), my ageOf(theDate, theNow), theUnread, my joined(theTo, LS), my joined(theCc, LS), my clean(accountName), theCount as text}, FS)
end shown

on accountOf(theBox)
	tell application "Mail"
		try
			return name of account of theBox
		end try
	end tell
	return ""
end accountOf
)applescript";

// Each enabled account gives one record: its name, then its addresses as a nested list within the
// second field. With no enabled account the joined text is empty, which records() reads as no
// records rather than as one blank record.
constexpr std::string_view accounts_text = R"applescript(on run argv
	set out to {}
	tell application "Mail"
		repeat with theAccount in (every account whose enabled is true)
			set end of out to (name of theAccount) & my FS & my joined(email addresses of theAccount, my LS)
		end repeat
	end tell
	return my joined(out, RS)
end run
)applescript";

// The limit in the first argument holds for each inbox, not for the whole answer: a limit of 20
// over three inboxes of 50 gives 60 records. The order of a box is judged by comparing the dates
// of its first and last message, and equal dates count as newest first. In a box of 50 held oldest
// first, i = 1 takes item 50 and i = 2 item 49. Empty boxes are skipped before that comparison,
// since they have no first item to ask for a date.
constexpr std::string_view list_text = R"applescript(on run argv
	set theNow to current date
	set most to (item 1 of argv) as integer
	set out to {}
	repeat with theBox in my inboxes()
		tell application "Mail" to set theMessages to messages of theBox
		set total to count of theMessages
		if total > 0 then
			set accountName to my accountOf(theBox)
			set n to most
			if n > total then set n to total
			tell application "Mail" to set newestFirst to (date received of item 1 of theMessages) >= (date received of item total of theMessages)
			repeat with i from 1 to n
				if newestFirst then
					set theMessage to item i of theMessages
				else
					set theMessage to item (total - i + 1) of theMessages
				end if
				set end of out to my shown(theMessage, theNow, accountName)
			end repeat
		end if
	end repeat
	return my joined(out, RS)
end run
)applescript";

// Properties are fetched as whole lists, one request per property and box, which spares a round
// trip for each message; the longer timeout is for large boxes. The lists are matched by place, so
// cleanList() must return as many items as it was given. The last field is "box:place", counting
// inboxes first and then archives: with two inboxes and one archive, the archive's third message
// is "3:3". Those numbers mean the same to the details script only when it gets the same archive
// flag.
constexpr std::string_view index_text = R"applescript(on run argv
	set theNow to current date
	set withArchives to (count of argv) > 0 and (item 1 of argv) is "1"
	set boxes to my inboxes()
	if withArchives then set boxes to boxes & my archives()
	set out to {}
	repeat with boxNumber from 1 to count of boxes
		set theBox to item boxNumber of boxes
		tell application "Mail"
			with timeout of 300 seconds
				set theIds to id of messages of theBox
				set theDates to date received of messages of theBox
				set theSubjects to subject of messages of theBox
				set theSenders to sender of messages of theBox
			end timeout
		end tell
		set theSubjects to my cleanList(theSubjects)
		set theSenders to my cleanList(theSenders)
		repeat with place from 1 to count of theIds
			set theAge to my ageOf(item place of theDates, theNow)
			set end of out to my joined({(item place of theIds) as text, theAge, item place of theSubjects, item place of theSenders, (boxNumber as text) & ":" & (place as text)}, FS)
		end repeat
	end repeat
	return my joined(out, RS)
end run
)applescript";

// Items come as "box:place:id", so "3:7:4711" is looked for at place 7 of box 3. The place is only
// a hint, as mail may have arrived or moved since the index was made: the id there must be 4711,
// or the box is searched by id. Messages of a box are kept until the box number changes, so items
// grouped by box cost fewer fetches. An unreadable item or a message that is not found is left out
// without an error, so the answer can be shorter than the request and must be matched by id, not
// by position.
constexpr std::string_view details_text = R"applescript(on run argv
	set theNow to current date
	set theItems to my split(item 1 of argv, LS)
	set withArchives to (count of argv) > 1 and (item 2 of argv) is "1"
	set boxes to my inboxes()
	if withArchives then set boxes to boxes & my archives()
	set out to {}
	set lastBox to 0
	set theMessages to {}
	set accountName to ""
	repeat with theItem in theItems
		set parts to my split(contents of theItem, ":")
		set readable to false
		try
			set boxNumber to (item 1 of parts) as integer
			set place to (item 2 of parts) as integer
			set mailId to (item 3 of parts) as integer
			set theBox to item boxNumber of boxes
			set readable to true
		end try
		if readable then
			if boxNumber is not lastBox then
				tell application "Mail" to set theMessages to messages of theBox
				set accountName to my accountOf(theBox)
				set lastBox to boxNumber
			end if
			set theMessage to missing value
			tell application "Mail"
				if place <= (count of theMessages) then
					if id of (item place of theMessages) is mailId then set theMessage to item place of theMessages
				end if
				if theMessage is missing value then
					set hits to (messages of theBox whose id is mailId)
					if hits is not {} then set theMessage to item 1 of hits
				end if
			end tell
			if theMessage is not missing value then set end of out to my shown(theMessage, theNow, accountName)
		end if
	end repeat
	return my joined(out, RS)
end run
)applescript";

// The field order is this script's own and differs from that of shown(): there is no id or
// account, and the body stands before the attachment names and the replied flag. An unknown id
// ends the script through found() with error 1404; error_text() then cuts the trailing " (1404)"
// and passes on the sentence.
constexpr std::string_view read_text = R"applescript(on run argv
	set theNow to current date
	set theMessage to my found(item 1 of argv)
	tell application "Mail"
		set theSender to sender of theMessage
		set theTo to my addresses(to recipients of theMessage)
		set theCc to my addresses(cc recipients of theMessage)
		set theSubject to subject of theMessage
		set theDate to date received of theMessage
		set theContent to content of theMessage
		set theNames to name of every mail attachment of theMessage
		if was replied to of theMessage then
			set theReplied to "1"
		else
			set theReplied to "0"
		end if
	end tell
	return my joined({my clean(theSender), my joined(theTo, LS), my joined(theCc, LS), my clean(theSubject), my ageOf(theDate, theNow), my clean(theContent), my joined(my cleanList(theNames), LS), theReplied}, FS)
end run
)applescript";

// AppleScript ignores case when it compares text, so without the considering block "Report.pdf"
// would also match "report.pdf". The first attachment with the exact name is saved and the script
// returns there; a second one of the same name is not reached.
constexpr std::string_view attachment_text = R"applescript(on run argv
	set theMessage to my found(item 1 of argv)
	set wantedName to item 2 of argv
	set thePath to item 3 of argv
	tell application "Mail"
		repeat with theAttachment in mail attachments of theMessage
			considering case
				set same to (name of theAttachment) is wantedName
			end considering
			if same then
				save theAttachment in (POSIX file thePath)
				return "saved"
			end if
		end repeat
	end tell
	error "The message has no attachment «" & wantedName & "»." number 1404
end run
)applescript";

// Only the inboxes are searched, and only by number, so a message moved to the archive is "gone"
// here even though found() would still find it. An empty id, one without a leading number or one
// that will not convert also answers "gone" instead of failing. The empty case is caught first
// because split() returns no items for it, and asking for item 1 would raise an error.
constexpr std::string_view fate_text = R"applescript(on run argv
	set parts to my split(item 1 of argv, ":")
	if parts is {} then return "gone"
	if not my isWhole(item 1 of parts) then return "gone"
	try
		set mailId to (item 1 of parts) as integer
	on error
		return "gone"
	end try
	repeat with theBox in my inboxes()
		tell application "Mail"
			set hits to (messages of theBox whose id is mailId)
			if hits is not {} then
				if was replied to of (item 1 of hits) then return "inbox" & my FS & "1"
				return "inbox" & my FS & "0"
			end if
		end tell
	end repeat
	return "gone"
end run
)applescript";

// The running check comes before the first tell, because telling Mail anything would start it. The
// empty answer it gives is the same as for inboxes without dated messages. Ages are negative for
// the past: mail received an hour before the start is "-3600", which when() adds to its reference
// time.
constexpr std::string_view dates_text = R"applescript(on run argv
	if application "Mail" is not running then return ""
	set theNow to current date
	set out to {}
	repeat with theBox in my inboxes()
		tell application "Mail" to set theDates to date received of messages of theBox
		repeat with theDate in theDates
			if contents of theDate is not missing value then set end of out to my ageOf(contents of theDate, theNow)
		end repeat
	end repeat
	return my joined(out, RS)
end run
)applescript";

// Names are tried in the order of archiveNames within the message's own account, so "Archive" wins
// over "All Mail" where both exist. The try covers the move as well as the lookup: either failure
// leads on to the next name. The answer is the name of the mailbox that took the message; 1405 is
// raised only when no name worked.
constexpr std::string_view archive_text = R"applescript(on run argv
	set theMessage to my found(item 1 of argv)
	tell application "Mail"
		set theAccount to account of mailbox of theMessage
		repeat with theName in my archiveNames
			try
				set theBox to mailbox (contents of theName) of theAccount
				move theMessage to theBox
				return contents of theName
			end try
		end repeat
		set accountName to name of theAccount
	end tell
	error "The account «" & accountName & "» has no archive mailbox. Make one called Archive in Mail." number 1405
end run
)applescript";

// Any mode other than "draft" and "check" sends. A draft returns before the read-back; the other
// modes compare what Mail now holds with the arguments, and refused() closes the mail and raises
// 1406, so a mismatch never reaches send. A reply first loses the recipients Mail filled in,
// leaving those given. seen() drops attachment placeholders, trailing blanks and blank last lines,
// so "Hi " plus an empty line equals "Hi". Recipients are compared as ordered lists, so a changed
// order is refused too.
constexpr std::string_view compose_text = R"applescript(on seen(theText)
	set theText to my joined(my split(theText, character id 65532), "")
	set out to {}
	repeat with theLine in paragraphs of theText
		set theLine to contents of theLine
		repeat while theLine is not "" and {space, tab, character id 160} contains (last character of theLine)
			if (length of theLine) is 1 then
				set theLine to ""
			else
				set theLine to text 1 thru -2 of theLine
			end if
		end repeat
		set end of out to theLine
	end repeat
	repeat while out is not {} and (last item of out) is ""
		if (count of out) is 1 then
			set out to {}
		else
			set out to items 1 thru -2 of out
		end if
	end repeat
	return out
end seen

on refused(theMail, theText)
	tell application "Mail"
		try
			close theMail saving no
		end try
	end tell
	error theText number 1406
end refused

on run argv
	set theMode to item 1 of argv
	set theTo to my split(item 2 of argv, LS)
	set theCc to my split(item 3 of argv, LS)
	set theBcc to my split(item 4 of argv, LS)
	set theSubject to item 5 of argv
	set theBody to item 6 of argv
	set answered to item 7 of argv
	set theFiles to my split(item 8 of argv, LS)
	set shownToUser to theMode is "draft"
	if answered is not "" then
		set original to my found(answered)
		tell application "Mail"
			set theMail to reply original opening window shownToUser
			try
				set message signature of theMail to missing value
			end try
			delete every to recipient of theMail
			delete every cc recipient of theMail
			set subject of theMail to theSubject
			set content of theMail to theBody
		end tell
	else
		tell application "Mail"
			set theMail to make new outgoing message with properties {subject:theSubject, content:theBody, visible:shownToUser}
			try
				set message signature of theMail to missing value
			end try
			set content of theMail to theBody
		end tell
	end if
	tell application "Mail"
		delete every bcc recipient of theMail
		tell theMail
			repeat with anAddress in theTo
				make new to recipient at end of to recipients with properties {address:contents of anAddress}
			end repeat
			repeat with anAddress in theCc
				make new cc recipient at end of cc recipients with properties {address:contents of anAddress}
			end repeat
			repeat with anAddress in theBcc
				make new bcc recipient at end of bcc recipients with properties {address:contents of anAddress}
			end repeat
			repeat with aFile in theFiles
				make new attachment with properties {file name:(POSIX file (contents of aFile)) as alias} at after the last paragraph of content
			end repeat
		end tell
	end tell
	if theMode is "draft" then return "draft"
	tell application "Mail"
		set mailSubject to subject of theMail
		set mailContent to content of theMail as text
		set attachmentCount to count of attachments of content of theMail
		set mailTo to my addresses(to recipients of theMail)
		set mailCc to my addresses(cc recipients of theMail)
		set mailBcc to my addresses(bcc recipients of theMail)
	end tell
	considering case
		set sameText to ((my seen(mailContent)) is (my seen(theBody))) and (mailSubject is theSubject)
	end considering
	if not sameText then my refused(theMail, "Mail did not take the text as approved, so nothing was sent.")
	if attachmentCount is not (count of theFiles) then my refused(theMail, "Mail did not take the attachments as approved, so nothing was sent.")
	if mailTo is not theTo or mailCc is not theCc or mailBcc is not theBcc then my refused(theMail, "Mail did not take the recipients as approved, so nothing was sent.")
	if theMode is "check" then
		tell application "Mail" to close theMail saving no
		return "checked"
	end if
	tell application "Mail" to set didSend to send theMail
	if didSend is false then error "Mail did not send it." number 1406
	return "sent"
end run
)applescript";

}  // namespace

// run() sends this first, then a newline and the chosen script. It has no run handler of its own,
// so the script's handler is the one that receives the arguments.
std::string_view prelude() { return prelude_text; }

std::optional<std::string_view> script(std::string_view name) {
  // A script can be run by name only if it has an entry here. The views point at literals, so a
  // returned text stays valid for the life of the program.
  static constexpr std::pair<std::string_view, std::string_view> scripts[] = {
      {"accounts", accounts_text}, {"list", list_text},   {"index", index_text},     {"details", details_text},
      {"read", read_text},         {"attachment", attachment_text}, {"fate", fate_text}, {"dates", dates_text},
      {"archive", archive_text},   {"compose", compose_text}};
  for (const auto& [known, text] : scripts)
    if (known == name) return text;
  return std::nullopt;
}

}  // namespace orbrand_connectors::applemail
