package main

import (
	"v2ray.com/core"
	"v2ray.com/core/app/dispatcher"
	"v2ray.com/core/app/policy"
	"v2ray.com/core/app/proxyman"
	"v2ray.com/core/common/net"
	"v2ray.com/core/common/protocol"
	"v2ray.com/core/common/serial"
	"v2ray.com/core/proxy/shadowsocks"
	"v2ray.com/core/proxy/socks"
)

var cipherTypes = map[string]shadowsocks.CipherType{
	"chacha20-ietf-poly1305": shadowsocks.CipherType_CHACHA20_POLY1305,
	"aes-256-gcm":            shadowsocks.CipherType_AES_256_GCM,
	"aes-128-gcm":            shadowsocks.CipherType_AES_128_GCM,
}

// coreConfig is the v2ray-core instance that does what ss-local does: a SOCKS5 listener without
// authentication whose every connection goes to the one Shadowsocks server, the host name left
// for the server's side to resolve.
func coreConfig(settings tunnelSettings) *core.Config {
	return &core.Config{
		App: []*serial.TypedMessage{
			serial.ToTypedMessage(&dispatcher.Config{}),
			serial.ToTypedMessage(&proxyman.InboundConfig{}),
			serial.ToTypedMessage(&proxyman.OutboundConfig{}),
			serial.ToTypedMessage(idlePolicy(settings.timeoutSeconds)),
		},
		Inbound:  []*core.InboundHandlerConfig{socksInbound(settings)},
		Outbound: []*core.OutboundHandlerConfig{shadowsocksOutbound(settings)},
	}
}

// idlePolicy closes a connection that carried nothing for ss-local's timeout.
func idlePolicy(seconds uint32) *policy.Config {
	return &policy.Config{Level: map[uint32]*policy.Policy{0: {
		Timeout: &policy.Policy_Timeout{ConnectionIdle: &policy.Second{Value: seconds}},
	}}}
}

func socksInbound(settings tunnelSettings) *core.InboundHandlerConfig {
	local := net.NewIPOrDomain(net.ParseAddress(settings.localAddress))
	return &core.InboundHandlerConfig{
		ReceiverSettings: serial.ToTypedMessage(&proxyman.ReceiverConfig{
			PortRange: net.SinglePortRange(net.Port(settings.localPort)),
			Listen:    local,
		}),
		ProxySettings: serial.ToTypedMessage(&socks.ServerConfig{
			AuthType:   socks.AuthType_NO_AUTH,
			UdpEnabled: true,
			Address:    local,
		}),
	}
}

func shadowsocksOutbound(settings tunnelSettings) *core.OutboundHandlerConfig {
	account := &shadowsocks.Account{Password: settings.password, CipherType: cipherTypes[settings.method]}
	return &core.OutboundHandlerConfig{
		ProxySettings: serial.ToTypedMessage(&shadowsocks.ClientConfig{
			Server: []*protocol.ServerEndpoint{{
				Address: net.NewIPOrDomain(net.ParseAddress(settings.server)),
				Port:    settings.serverPort,
				User:    []*protocol.User{{Account: serial.ToTypedMessage(account)}},
			}},
		}),
	}
}
