// ss-local for Windows: shadowsocks-libev's ss-local as Vexmora VPN starts it (`ss-local -c FILE`),
// made of v2ray-core's SOCKS inbound and Shadowsocks outbound. shadowsocks-libev publishes no
// Windows build; v2ray-core's Go sources cross-build for Windows from Debian's packages.
//
// Only the pieces it needs are linked: the core, the dispatcher, the inbound and outbound managers,
// the policy, the SOCKS and Shadowsocks proxies and the TCP and UDP transports. v2ray's JSON
// loaders (infra/conf, main/) are left out: they run an external v2ctl or pull in QUIC, whose
// Windows parts Debian does not package.
//
// It writes nothing while it works (the program that starts it keeps its output for its log); a
// configuration it cannot use ends it at once with one line on standard error and status 1.
package main

import (
	"flag"
	"fmt"
	"os"
	"os/signal"
	"syscall"

	"v2ray.com/core"
	_ "v2ray.com/core/app/dispatcher"
	_ "v2ray.com/core/app/policy"
	_ "v2ray.com/core/app/proxyman/inbound"
	_ "v2ray.com/core/app/proxyman/outbound"
	"v2ray.com/core/common/log"
	_ "v2ray.com/core/proxy/shadowsocks"
	_ "v2ray.com/core/proxy/socks"
	_ "v2ray.com/core/transport/internet/tcp"
	_ "v2ray.com/core/transport/internet/udp"
)

// silence takes v2ray's log messages, which it would otherwise write to standard output, and drops
// them: shadowsocks-libev's ss-local says nothing either unless asked to.
type silence struct{}

func (silence) Handle(log.Message) {}

func fail(format string, arguments ...interface{}) {
	fmt.Fprintf(os.Stderr, "ss-local: "+format+"\n", arguments...)
	os.Exit(1)
}

func main() {
	flags := flag.NewFlagSet("ss-local", flag.ContinueOnError)
	configPath := flags.String("c", "", "the configuration file (JSON, as shadowsocks-libev's ss-local reads it)")
	if err := flags.Parse(os.Args[1:]); err != nil {
		os.Exit(1)
	}
	if *configPath == "" || flags.NArg() > 0 {
		fail("usage: ss-local -c CONFIG.json")
	}
	settings, err := readSettings(*configPath)
	if err != nil {
		fail("%v", err)
	}
	log.RegisterHandler(silence{})
	instance, err := core.New(coreConfig(settings))
	if err != nil {
		fail("cannot set up the tunnel: %v", err)
	}
	if err := instance.Start(); err != nil {
		fail("cannot start the tunnel on %s:%d: %v", settings.localAddress, settings.localPort, err)
	}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, os.Interrupt, syscall.SIGTERM)
	<-stop
	instance.Close()
}
