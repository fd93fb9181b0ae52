// The web UI's built-in pages. Every station value (status, settings,
// callsigns) is put into the page with .text() or .val(), never as markup.
#include "app/web_pages.h"

#include <cstring>

namespace {

// Refreshes from /monitor.json every 10 s. The timer is set in always(), so a failed fetch still
// retries, and time= keeps replies from being cached. The restart and shutdown links carry the
// token mark that web_page_text replaces. The feed cell links to Settings while qorvkey is empty,
// shows the mode when connected and otherwise shows the last config info.
const char kStatusPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>QORV Feeder Status</title><link rel="stylesheet" href="qorv.css"><script src="jquery.js"></script>
<style>table{border-collapse:collapse}td{padding:4px 10px;border-bottom:1px solid #ddd}a{margin-right:1em}</style>
</head><body>
<h2>Taldoria Feeder/Decoder</h2>
<p id="version"></p><p>Updated: <span id="updated">-</span></p>
<table>
<tr><td>Feed link</td><td id="feed"></td></tr>
<tr><td>Radar code</td><td id="alias"></td></tr>
<tr><td>Aircraft tracked</td><td id="tracked"></td></tr>
<tr><td>Aircraft uploaded</td><td id="uploaded"></td></tr>
<tr><td>Receiver</td><td id="rx"></td></tr>
<tr><td>MLAT</td><td id="mlat"></td></tr>
</table>
<p><a href="/settings.html">Settings</a><a href="/restart.html?token=@STATION_TOKEN@">Restart software</a><a href="/shutdown.html?token=@STATION_TOKEN@">Terminate software</a><a href="/tracked.html">Tracked aircraft</a></p>
<p class="comment"><a href="/monitor.txt">Status values</a> (debug only)</p>
<script>
function settingsLink(cell){cell.empty().append($('<a href="/settings.html"></a>').text('Not configured, go to Settings'));}
function fill(m){
 $('#version').text([m.build_os,m.build_flavour,m.build_arch,m.build_version].join('/'));
 $('#updated').text(new Date().toLocaleString());
 if(!m.qorvkey)settingsLink($('#feed'));
 else if(m.feed_status=='connected')$('#feed').text('Connected via '+(m.feed_current_mode||''));
 else $('#feed').text('Disconnected ('+(m.feed_last_config_info||'')+')');
 $('#alias').text(m.feed_alias||'N/A');
 $('#tracked').text(m.d11_map_size||'0');
 $('#uploaded').text(m.feed_num_ac_tracked||'0');
 if(m.cfg_receiver)$('#rx').text(m.cfg_receiver+', '+(m.rx_connected=='1'?'Connected':'disconnected'));
 else settingsLink($('#rx'));
 $('#mlat').text(m['mlat-ok']||'N/A');
}
function load(){$.getJSON('/monitor.json?time='+Date.now()).done(fill).always(function(){setTimeout(load,10000);});}
$(load);
</script>
</body></html>
)";

// Builds the settings form from one fetch of /config.json. Each row of rows holds a key, a label,
// a list of options or a text size, a comment, the Live column's text when no value is in effect,
// and a select's default. A select shows the file's value, else the live one, else that default.
// For baudrate with both values empty and no default, v stays '' and 'default' is offered. For raw
// it becomes 'no'. A file value such as 'foo' that the list lacks is prepended as its own option.
const char kSettingsPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>QORV Feeder Settings</title><link rel="stylesheet" href="qorv.css"><script src="jquery.js"></script>
<style>table{border-collapse:collapse}td,th{padding:4px 8px;border-bottom:1px solid #ddd;text-align:left}
table{width:100%}input[type=text]{width:100%;max-width:30em;box-sizing:border-box}</style>
</head><body>
<h2>Settings</h2>
<form id="f" method="GET" action="save.bin">
<input type="hidden" name="token" value="@STATION_TOKEN@">
<table id="t"><tr><th>Setting</th><th>Config file</th><th>Live</th><th>Comment</th></tr></table>
<div id="hidden"></div>
<p id="buttons"></p>
<p id="refusal" role="alert"></p>
</form>
<script>
var yesno=[['yes','yes'],['no','no']];
var rows=[
 ['qorvkey','Sharing key',{size:20},'[16 characters]','n/a'],
 ['receiver','Receiver',[['dvbt','DVBT Stick (default)'],['dvbt-mr','DVBT Stick (alternative decoder)'],
  ['beast','ModeS Beast (USB/SERIAL)'],['beast-tcp','ModeS Beast (TCP)'],
  ['sbs1usb','SBS1/1e (USB)'],['sbs1tcp','SBS1/1e (TCP)'],['sbs3usb','SBS3 (USB)'],['sbs3tcp','SBS3 (TCP)'],
  ['basestation','BaseStation (TCP)'],['microadsb','microADSB (USB)'],['avr','AVR (USB/SERIAL)'],['avr-tcp','AVR (TCP)'],
  ['radarcape','Radarcape (USB/SERIAL)'],['radarcape-tcp','Radarcape (TCP)']],'',''],
 ['host','Host',{size:20},'','n/a'],
 ['path','Path',{size:20},'','n/a'],
 ['procargs','Process arguments',{size:60},'',''],
 ['baudrate','Baud rate',[['','default'],['9600','9600'],['19200','19200'],['57600','57600'],['115200','115200'],
  ['230400','230400'],['921600','921600'],['1000000','1000000'],['3000000','3000000'],['3500000','3500000']],'','default'],
 ['raw','RAW output',yesno,'','no','no'],
 ['mpx','BaseStation output',yesno,'','no','no'],
 ['bs','BS output',yesno,'','no','no'],
 ['logmode','Log mode',[['0','Disabled'],['1','Keep up to 48h, rotate every 24h'],['2','Keep up to 72h, rotate every 24h']],'','disabled','0'],
 ['logpath','Log path',{size:20},'','disabled'],
 ['windowmode','Window mode',[['0','Start Normal'],['1','Start Hidden']],'','','0'],
 ['mlat','MLAT',yesno,'','no','no']
];
var editable=['receiver','qorvkey','host','path','bs','raw','baudrate','logmode','procargs','windowmode','logpath','autostart','gt','mpx','mlat','mlat-without-gps'];
// A select shows the file's value; without one, the value in effect (live),
// else the row's default. A value the list does not offer is added, so the
// browser submits it and an unchanged Save keeps every setting.
function field(r,v,live){
 var e;
 if($.isArray(r[2])){
  e=$('<select>');
  if(v==='')v=live||(r[5]!==undefined?r[5]:'');
  var listed=false;
  $.each(r[2],function(i,o){if(o[0]===v)listed=true;e.append($('<option>').attr('value',o[0]).text(o[1]));});
  if(!listed)e.prepend($('<option>').attr('value',v).text(v===''?'(not set)':v));
 }
 else e=$('<input type="text">').attr('size',r[2].size);
 return e.attr('name',r[0]).val(v);
}
function fill(c){
 var shown={};
 $.each(rows,function(i,r){
  if(r[0]=='logpath'&&c.os=='Windows')return;
  shown[r[0]]=1;
  var live=c.live[r[0]];
  var value=field(r,c.file[r[0]]||'',live||'');
  if(live===''||live===undefined)live=r[4];
  $('#t').append($('<tr>').append($('<td>').text(r[1]),$('<td>').append(value),
   $('<td>').text(live),$('<td class="comment">').text(r[3])));
 });
 $.each(editable,function(i,k){
  if(!shown[k]&&k!='mlat-without-gps'&&c.file[k])$('#hidden').append($('<input type="hidden">').attr('name',k).val(c.file[k]));
 });
 var extra=$('<td colspan="3">');
 $.each(c.maintained,function(k,v){if(k!='version')extra.append($('<div>').text(k+': '+v));});
 $('#t').append($('<tr>').append($('<td>').text('Extra settings'),extra));
 if(c.writable==1)$('#buttons').append($('<a href="/index.html">Cancel</a>'),' ',$('<a href="/restart.html?token=@STATION_TOKEN@">Restart</a>'),' ',$('<input type="submit" value="Save">'));
 else $('#buttons').text('Config file is open in read-only mode and cannot be modified from within the application.');
}
// Saved by a request of the page's own: a refusal is shown here, the form
// and every edit in it untouched, while a save leads on as the form's own
// submission would (the station answers it with the settings page).
function save(e){
 e.preventDefault();
 var x=new XMLHttpRequest();
 x.open('GET','save.bin?'+$('#f').serialize());
 x.onload=function(){
  if(x.status==200&&(x.getResponseHeader('Content-Type')||'').indexOf('text/html')==0)
   window.location='/settings.html?time='+Date.now();
  else $('#refusal').text(x.responseText||('Not saved: the station answered '+x.status+'.'));
 };
 x.onerror=function(){$('#refusal').text('Not saved: the station did not answer.');};
 $('#refusal').text('');
 x.send();
}
$(function(){$('#f').on('submit',save);$.getJSON('/config.json?time='+Date.now()).done(fill);});
</script>
</body></html>
)";

// On load it sends /restart.bin with the token. It then polls /monitor.json once a second, and a
// failed poll during the restart just schedules the next. The handler sets shutdown to yes when it
// serves /restart.html, so the page leaves for the status page only on a reply whose shutdown is
// 'no'.
const char kRestartPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>QORV Feeder Restart</title><link rel="stylesheet" href="qorv.css"><script src="jquery.js"></script>
</head><body>
<h2>Restarting</h2>
<p>The application will restart with the new settings. This page returns to the status page once it is back.</p>
<p><a href="/index.html">Status page</a></p>
<script>
function poll(){
 $.getJSON('/monitor.json?time='+Date.now()).done(function(m){
  if(m.shutdown=='no')window.location='/index.html?time='+Date.now();else setTimeout(poll,1000);
 }).fail(function(){setTimeout(poll,1000);});
}
$(function(){$.get('/restart.bin?time='+Date.now()+'&token=@STATION_TOKEN@').always(function(){setTimeout(poll,1000);});});
</script>
</body></html>
)";

// A single GET to /shutdown.bin carrying the token, with no follow-up. The handler already set
// shutdown to yes when it served this page.
const char kShutdownPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>QORV Feeder Shutdown</title><link rel="stylesheet" href="qorv.css"><script src="jquery.js"></script>
</head><body>
<h2>Terminating</h2>
<p>The application will soon terminate.</p>
<script>$(function(){$.get('/shutdown.bin?time='+Date.now()+'&token=@STATION_TOKEN@');});</script>
</body></html>
)";

// Polls /flights.json every 5 s and rebuilds the whole list each time. Each aircraft is an array
// read by position: 0 ModeS, 1 latitude, 2 longitude, 4 altitude, 6 squawk and 16 callsign. The
// position shows only when both coordinates are present and each exceeds 0.001 in size, so a 0,0
// pair reads N/A.
const char kTrackedPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>QORV Feeder Tracked Aircraft</title><link rel="stylesheet" href="qorv.css"><script src="jquery.js"></script>
<style>li{margin:4px 0}span{margin-right:1em}</style>
</head><body>
<h2>Tracked aircraft</h2>
<p>Updated: <span id="updated">-</span></p>
<ul id="list"></ul>
<script>
function show(v){return v!==''&&v!==undefined&&v!==null;}
function fill(f){
 var list=$('#list').empty();
 $.each(f,function(key,a){
  var pos=show(a[1])&&show(a[2])&&Math.abs(a[1])>0.001&&Math.abs(a[2])>0.001;
  list.append($('<li>').append(
   $('<span>').text('ModeS: '+a[0]),$('<span>').text('Callsign: '+(a[16]||'N/A')),
   $('<span>').text('Lat:'+(pos?a[1]:'N/A')),$('<span>').text('Long:'+(pos?a[2]:'N/A')),
   $('<span>').text('Alt: '+a[4]+'ft'),$('<span>').text('SQW: '+(a[6]||'N/A'))));
 });
 $('#updated').text(new Date().toLocaleString());
}
function load(){$.getJSON('/flights.json?time='+Date.now()).done(fill).always(function(){setTimeout(load,5000);});}
$(load);
</script>
</body></html>
)";

// Served as qorv.css, which every page links. td.comment styles the settings table's Comment
// column and the status page's debug note.
const char kStyleSheet[] =
    "td.comment {\n\tfont-style:italic;\n\tcolor: #999;\n}\n\nbody {\n\tfont-family: Verdana, sans-serif;\n}";

// The length comes from strlen, so it excludes the terminator and stops at the first NUL. None of
// the raw strings above holds one.
web_page_t page(const char* text) { return {text, std::strlen(text)}; }

}  // namespace

// Copies the page, then substitutes the token into the copy. The static text is left untouched, so
// each request can get a different token or none.
std::string web_page_text(web_page_t page, const std::string& token) {
    std::string text(page.text, page.length);
    // The sizeof count includes the terminating NUL, so one is subtracted. For "@STATION_TOKEN@"
    // that leaves 15 characters, the part actually replaced.
    const size_t mark = sizeof kWebTokenMark - 1;
    // The next search starts just past the inserted token, so text inside the token is never
    // searched again. A token that itself holds the mark cannot loop forever. With an empty token
    // each mark is simply removed and the search resumes at the same place.
    for (size_t at = text.find(kWebTokenMark); at != std::string::npos; at = text.find(kWebTokenMark, at + token.size()))
        text.replace(at, mark, token);
    // Returned by value: the caller owns the filled copy, and the page sender uses its size as the
    // reply length.
    return text;
}

// Each accessor points into a static array that lives for the whole program, so callers may keep
// the pointer. Pages without the mark can be sent as they are, with no copy.
web_page_t web_status_page() { return page(kStatusPage); }
// The settings page needs web_page_text: its hidden token field and Restart link carry the mark.
web_page_t web_settings_page() { return page(kSettingsPage); }
// Also filled through web_page_text, since its restart request carries the token.
web_page_t web_restart_page() { return page(kRestartPage); }
// Also filled through web_page_text, since its shutdown request carries the token.
web_page_t web_shutdown_page() { return page(kShutdownPage); }
// Holds no mark, so it can be sent exactly as stored.
web_page_t web_tracked_page() { return page(kTrackedPage); }
// Holds no mark either; its length stops at the final closing brace, since strlen excludes the
// terminator.
web_page_t web_style_sheet() { return page(kStyleSheet); }
