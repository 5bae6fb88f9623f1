/*
 * Turns a camera file's text into one FileCamera a section, each with the full list of settings
 * that holds for it. The text is read once, line by line: a section line switches the list that
 * the key lines after it go to, either the common one or that of the newest camera. At the end the
 * common settings are put before each camera's own, and the lookup of a value relies on that
 * order. A broken rule throws, so a caller gets the whole list or nothing.
 */
#include "camera_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zqgev/zqgev.h"

namespace zqgev::tools {

namespace {

// The result points into s, so it lives no longer than the text. Taking \r as blank lets files
// with CRLF line ends parse.
std::string_view trim(std::string_view s)
{
	size_t a = s.find_first_not_of(" \t\r");
	if (a == std::string_view::npos)
		return {};
	size_t b = s.find_last_not_of(" \t\r");
	return s.substr(a, b - a + 1);
}

bool contains(const std::vector<std::string> &v, std::string_view s)
{
	return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

std::string FileCamera::value(std::string_view key) const
{
	// Searched from the back, so with a common fps = 30 and the camera's own fps = 25 the answer
	// is 25.
	for (auto it = settings.rbegin(); it != settings.rend(); ++it)
		if (it->key == key)
			return it->value;
	return {};
}

bool FileCamera::has(std::string_view key) const
{
	return std::any_of(settings.begin(), settings.end(),
			   [&](const FileSetting &s) { return s.key == key; });
}

std::vector<FileCamera> parse_camera_file(std::string_view text, const std::string &file,
					  const CameraFileRules &rules)
{
	auto fail = [&](unsigned line, const std::string &what) -> Error {
		return Error(file + ":" + std::to_string(line) + ": " + what);
	};
	std::vector<FileSetting> common;
	std::vector<FileCamera> cams;
	std::vector<FileSetting> *into = &common;
	bool in_all = false;
	unsigned n = 0;
	size_t at = 0;
	// The <= gives a last line without a newline its turn: end is then text.size() and at goes one
	// past it, which ends the loop.
	while (at <= text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view raw = text.substr(at, end - at);
		at = end + 1;
		n++;
		std::string_view line = trim(raw);
		if (line.empty() || line[0] == '#' || line[0] == ';')
			continue;
		if (line[0] == '[') {
			if (line.back() != ']')
				throw fail(n, "a section is [name]: " + std::string(line));
			std::string name(trim(line.substr(1, line.size() - 2)));
			if (name.empty())
				throw fail(n, "a section needs a name");
			if (name == "all") {
				if (!cams.empty())
					throw fail(n, "[all] comes before the cameras");
				in_all = true;
				into = &common;
				continue;
			}
			for (const FileCamera &c : cams)
				if (c.name == name)
					throw fail(n, "camera " + name + " is named twice (line " +
							      std::to_string(c.line) + ")");
			in_all = false;
			cams.push_back({name, n, {}});
			// Set anew after each push_back, which may move the cameras and leave an older pointer
			// dangling.
			into = &cams.back().settings;
			continue;
		}
		// The first = splits, so set = ExposureTime=5000 has the key set and the value
		// ExposureTime=5000.
		size_t eq = line.find('=');
		if (eq == std::string_view::npos)
			throw fail(n, "expected key = value or [camera], not " + std::string(line));
		std::string key(trim(line.substr(0, eq)));
		std::string_view value = trim(line.substr(eq + 1));
		// A comment after the value: " #" or " ;" (a value such as a
		// feature setting may hold # itself without the blank).
		for (const char *mark : {" #", "\t#", " ;", "\t;"})
			if (size_t c = value.find(mark); c != std::string_view::npos)
				value = trim(value.substr(0, c));
		if (key.size() > 2 && key.rfind("--", 0) == 0)
			key = key.substr(2);
		if (!contains(rules.keys, key)) {
			std::string known;
			for (const std::string &k : rules.keys)
				known += (known.empty() ? "" : ", ") + k;
			throw fail(n, "unknown key " + key + " (known: " + known + ")");
		}
		// Looks only in the current list, so a camera may repeat a common key to override it.
		if (!contains(rules.repeatable, key))
			for (const FileSetting &s : *into)
				if (s.key == key)
					throw fail(n, key + " is given twice" +
							      std::string(in_all || into == &common
										  ? ""
										  : " for " + cams.back().name) +
							      " (line " + std::to_string(s.line) + ")");
		into->push_back({key, std::string(value), n});
	}
	if (cams.empty())
		throw Error(file + ": no cameras: give each one a section, [name], with " +
			    rules.required + " = ...");
	for (FileCamera &c : cams) {
		// Checked before the merge: the required key counts only in the camera's own section.
		if (!rules.required.empty() &&
		    std::none_of(c.settings.begin(), c.settings.end(),
				 [&](const FileSetting &s) { return s.key == rules.required; }))
			throw fail(c.line, "camera " + c.name + " has no " + rules.required + " = ...");
		// The common settings first, so that the camera's own win.
		std::vector<FileSetting> all = common;
		all.insert(all.end(), c.settings.begin(), c.settings.end());
		c.settings = std::move(all);
	}
	return cams;
}

std::vector<FileCamera> read_camera_file(const std::string &path, const CameraFileRules &rules)
{
	std::ifstream f(path);
	if (!f)
		throw Error("cannot read " + path + ": " + std::strerror(errno), errno);
	std::stringstream s;
	s << f.rdbuf();
	return parse_camera_file(s.str(), path, rules);
}

} // namespace zqgev::tools
